// The control traffic of a running Claude Code session besides user lines:
// the configuration change a turn input may carry ("set_model",
// "apply_flag_settings") with its pending table, 30-second deadline and
// one-notice-per-refused-value rule; the handling of the CLI's answers; and
// the answers to the CLI's own requests (tool permissions, questions).
//
// Permissions: a tool runs without asking only where the chat's settings say
// so (auto-approve, or full access); in a read-only chat the file-changing
// tools are refused; everything else is put to the user, like a question.
//
// `ControlState` belongs to its session task; the question and permission
// tasks share only the user-question handle and a clone of the line queue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/session.hpp"
#include "harness/claude/stdin_lines.hpp"
#include "harness/claude/wire.hpp"

namespace tessarin::harness::claude {

inline constexpr std::chrono::seconds control_deadline{30};

struct PendingControl {
  json::Value value;
  std::string what;  // "model" or "settings"
  rt::Instant deadline;
};

struct ControlState {
  std::uint64_t counter = 0;
  std::map<std::string, PendingControl, std::less<>> pending;
  std::map<std::string, json::Value, std::less<>> failed;
  bool resend = false;

  // Sends what changed between the two configurations (both requests after
  // a refusal or a silence); false when the line queue's writer is gone.
  bool change(const SessionStart& current, const SessionStart& next, StdinLines& stdin_lines, rt::Instant now);
  // An answer of the CLI; the user-facing error of a refused change.
  std::optional<doc::AgentEvent> on_response(const ControlResponseBody& body);
  // Forgets the requests whose deadline passed (logged, no event).
  void sweep(rt::Instant now);
  std::optional<rt::Instant> next_deadline() const;
};

// The failure text of an answer; absent for a success.
std::optional<std::string> control_error_text(const ControlResponseBody& body);

// ---- Questions to the user ----

std::vector<doc::UserInputQuestion> questions_from_input(const json::Value& input);
// The tool input with "answers" set: per question text, the first label (or
// the list of labels for a multi-select question).
json::Value answered_input(const json::Value& input, const std::vector<doc::UserInputQuestion>& questions,
                           const std::vector<doc::UserInputAnswer>& answers);
// Asks, waits without a time limit, and allows the tool with the answers.
rt::Awaitable<void> answer_user_question(std::string request_id, json::Value input,
                                         std::shared_ptr<UserInputRequester> requester, StdinLines stdin_lines);

// ---- Tool permissions ----

enum class Permission { Allow, Deny, AskUser, Question };

inline constexpr std::string_view title_tools_denied = "Tools are disabled for title generation";
inline constexpr std::string_view read_only_denied =
    "This chat is read-only: Claude may not change files in it. Ask the user to allow edits first.";
inline constexpr std::string_view user_denied = "The user did not allow this tool call.";

// Whether a tool changes files by itself.
bool changes_files(std::string_view tool_name);
Permission permission_for(std::string_view tool_name, const SessionStart& config, bool title);
// The question that asks the user to allow a tool call.
doc::UserInputQuestion permission_question(std::string_view tool_name, const json::Value& input);
// Puts the tool call to the user; allows it only on "Allow".
rt::Awaitable<void> ask_permission(std::string request_id, std::string tool_name, json::Value input,
                                   std::shared_ptr<UserInputRequester> requester, StdinLines stdin_lines);

// Answers one request of the CLI (spawning a task on `executor` when the
// user has to answer).
void answer_control_request(const rt::Executor& executor, std::string request_id, ControlRequestBody request,
                            bool title, const SessionStart& config, const std::shared_ptr<UserInputRequester>& requester,
                            StdinLines& stdin_lines);

}  // namespace tessarin::harness::claude
