// What the automation service asks of the rest of the engine: projects (the
// spaces this device holds), chats, starting a run's chat or messaging an
// existing one, interrupting and archiving chats, removing a run's worktree,
// desktop notices and the session states of this device's chats. The
// engine implements it over the workspace host, the chat document host and
// the session runtime; tests give a table.
//
// Implementations are safe for concurrent use. The plain lookups answer at
// once; the awaitable ones run on the caller's task and block no thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/automations/automation.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time/clock.hpp"

namespace tessarin::engine::automations {

struct ProjectInfo {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> github_repo;
};

struct ChatInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  bool archived = false;
};

// A new chat made for one run, with its first turn. The same request again
// (a start a restart cut short) takes the chat over: a chat that exists is
// kept, and a prompt it already holds is not sent twice.
struct RunChatRequest {
  std::string chat_id;
  // The id the prompt's message carries in the chat (prompt_id_of).
  std::string prompt_id;
  ProjectInfo project;
  std::string title;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> model;
  std::optional<api::automations::ReasoningLevel> reasoning;
  api::automations::Sandbox sandbox = api::automations::Sandbox::WorkspaceWrite;
  std::string prompt;
  // The commit or ref a new worktree starts from; none: the project folder.
  std::optional<std::string> worktree_base;
  bool auto_approve = false;
  // Handed to the agent's environment as TESSARIN_AUTOMATION_RUN.
  std::string run_key;
};

enum class SessionState : std::uint8_t { Idle, Working, AwaitingInput, Errored };
enum class TurnEnd : std::uint8_t { Completed, Interrupted, Errored };

struct TurnOutcome {
  TurnEnd status = TurnEnd::Completed;
  Timestamp finished_at{};
};

// One chat's session as the session view shows it.
struct SessionRow {
  std::string chat_id;
  SessionState status = SessionState::Idle;
  std::optional<std::string> last_completed_turn;
  std::optional<TurnOutcome> last_turn_outcome;
};

// An agent message of a chat's transcript.
struct ReplyMark {
  std::string id;
  Timestamp created_at{};
  bool streaming = false;  // its turn still writes it
};

// The session view as the scheduler waits on it (a select source).
class SessionFeed {
public:
  virtual ~SessionFeed() = default;
  virtual bool ready_now() const = 0;
  virtual rt::Awaitable<void> wait_ready() const = 0;
  // The current rows, marked seen; none once the view's sender is gone.
  virtual std::optional<std::vector<SessionRow>> take() = 0;
};

class AutomationHostOps {
public:
  virtual ~AutomationHostOps() = default;
  // None for a missing space or one of another device.
  virtual std::optional<ProjectInfo> project(std::string_view project_id) const = 0;
  virtual std::optional<ChatInfo> chat(std::string_view chat_id) const = 0;
  // The project's own skill file (relative to `project_path`) that makes
  // `skill` a skill `harness` loads only with the project's agent settings,
  // when the user has not turned them on for the project; none otherwise.
  // Blocking (reads the folder).
  virtual std::optional<std::string> held_back_skill(const std::string& project_path, proto::HarnessKind harness,
                                                     std::string_view skill) const {
    return std::nullopt;
  }

  // Makes the chat and starts its turn with the prompt; the error's text is
  // the run's failure.
  virtual rt::Awaitable<Result<void>> create_run_chat(RunChatRequest request) const = 0;
  // Sends the prompt into an existing chat as a message with the id
  // `prompt_id`, unless the chat already holds it: steered into its turn
  // while it works or waits for the user, else as a run in the chat's
  // folder with its agent settings. The chat's last completed turn before
  // it.
  virtual rt::Awaitable<Result<std::optional<std::string>>> send(std::string chat_id, std::string prompt,
                                                                 bool auto_approve, std::string prompt_id) const = 0;
  // The agent messages that stand after the prompt `prompt_id` in the
  // chat's transcript: the replies of the turns that took it up. Empty
  // while the chat does not hold the prompt as a message or no turn has
  // begun after it; none when the transcript cannot be read.
  virtual rt::Awaitable<std::optional<std::vector<ReplyMark>>> replies_after(std::string chat_id,
                                                                            std::string prompt_id) const = 0;
  // The reply that ended the turn which took up the prompt `prompt_id`,
  // when that turn is over: the chat holds the prompt, the last agent
  // message after it (before the next user message) ended complete, and no
  // turn of the chat runs now. None otherwise, and when the transcript
  // cannot be read.
  virtual rt::Awaitable<std::optional<ReplyMark>> finished_reply(std::string chat_id, std::string prompt_id) const {
    (void)chat_id;
    (void)prompt_id;
    co_return std::nullopt;
  }
  // Takes back a prompt that has not begun to run (still queued, or a run
  // command nobody took yet), so that a run reported over never runs it
  // later; nothing when it is gone or already running.
  virtual rt::Awaitable<void> withdraw_prompt(std::string chat_id, std::string prompt_id) const = 0;
  // Asks the chat to stop its running turn; reports nothing.
  virtual rt::Awaitable<void> interrupt(std::string chat_id) const = 0;
  virtual void notice(std::string title, std::string body) const = 0;
  // Failures are logged here.
  virtual void archive_chat(std::string chat_id) const = 0;
  virtual rt::Awaitable<Result<void>> remove_worktree(std::string project_path, std::string worktree) const = 0;
  // None when this engine has no session view.
  virtual std::unique_ptr<SessionFeed> watch_sessions() const = 0;
};

}  // namespace tessarin::engine::automations
