// The words and sentences that summarise live state the same way in the
// desktop window, the MCP tools and notifications: a chat's activity from
// its registry rows, the state of a pull request's checks, an automation
// run's label, mesh refusals and the page-size refusal.
//
// The registry rows are owned by the documents; the functions here take the
// few members they read as small views. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"

namespace tessarin::proto {

enum class SessionStatus : std::uint8_t { Idle, Working, AwaitingInput, Errored };
TESSARIN_JSON_ENUM(SessionStatus, (Idle, "idle"), (Working, "working"), (AwaitingInput, "awaitingInput"),
                   (Errored, "errored"));

// The state in a terminal program's report.
enum class TerminalProgramState : std::uint8_t { Idle, Working, Done, Blocked, Error };
TESSARIN_JSON_ENUM(TerminalProgramState, (Idle, "idle"), (Working, "working"), (Done, "done"), (Blocked, "blocked"),
                   (Error, "error"));

enum class TurnOutcomeStatus : std::uint8_t { Completed, Interrupted, Errored };
TESSARIN_JSON_ENUM(TurnOutcomeStatus, (Completed, "completed"), (Interrupted, "interrupted"), (Errored, "errored"));

enum class ChatActivity : std::uint8_t { Working, AwaitingInput, Errored, Completed, Idle };
TESSARIN_JSON_ENUM(ChatActivity, (Working, "working"), (AwaitingInput, "awaitingInput"), (Errored, "errored"),
                   (Completed, "completed"), (Idle, "idle"));

enum class ChecksState : std::uint8_t { NoChecks, Pending, Passed, Skipped, Failed };
TESSARIN_JSON_ENUM(ChecksState, (NoChecks, "noChecks"), (Pending, "pending"), (Passed, "passed"), (Skipped, "skipped"),
                   (Failed, "failed"));

namespace activity {

// A working or waiting session whose row is older than this has gone idle
// (its runner stopped reporting).
inline constexpr std::int64_t stale_after_ms = 45'000;

struct TerminalReport {
  TerminalProgramState state = TerminalProgramState::Idle;
  Timestamp updated_at{};
};

// What the chat's session row says.
struct SessionState {
  SessionStatus status = SessionStatus::Idle;
  Timestamp updated_at{};
  std::optional<TerminalReport> terminal_activity;
  std::optional<TurnOutcomeStatus> last_turn_outcome;
};

// What the chat row says.
struct ChatState {
  std::string_view id;
  std::optional<std::string_view> parent_chat_id;
  std::optional<Timestamp> last_message_at;
  std::optional<Timestamp> last_seen_at;
};

SessionStatus effective_status(const SessionState& session);
bool is_stale_active(const SessionState& session, Timestamp now);
SessionStatus status_at(const SessionState& session, Timestamp now);

bool has_unseen_messages(const ChatState& chat);
ChatActivity activity(const ChatState& chat, const SessionState* session);
ChatActivity activity_state(const ChatState& chat, const SessionState* session, Timestamp now);
// No parent and not one of the voice orchestrator's own chats.
bool is_top_level(const ChatState& chat);

}  // namespace activity

// Names left alone by idle settling and pull-request refreshes: some for
// good, some until an expiry (Unix milliseconds).
struct ExemptionList {
  std::vector<std::string> permanent;
  std::vector<std::pair<std::string, std::int64_t>> timed;

  bool contains_at(std::string_view name, std::int64_t now_ms) const;
};

namespace ci {

// One check of a pull request; the first non-empty of the three is its word.
struct CheckResult {
  std::optional<std::string> conclusion;
  std::optional<std::string> state;
  std::optional<std::string> status;
};

struct ChecksSummary {
  std::size_t total = 0;
  ChecksState state = ChecksState::NoChecks;
  friend bool operator==(const ChecksSummary&, const ChecksSummary&) = default;
};

// ERROR, FAILURE, TIMED_OUT, CANCELLED, ACTION_REQUIRED, STARTUP_FAILURE.
bool is_failing_conclusion(std::string_view word);
ChecksSummary summarize_checks(std::span<const CheckResult> checks);

}  // namespace ci

enum class RunState : std::uint8_t { Queued, Skipped, Running, AwaitingInput, Settled, Failed, Cancelled, TimedOut };

enum class SkipReasonKind : std::uint8_t {
  MissedAsleep,
  MissedNotRunning,
  QueueFull,
  HourlyLimit,
  PreviousRunGoing,
  QuietHours,
  Preflight,
  PreflightFailed,
  ProjectMissing,
  AutomationOff,
};

struct SkipReason {
  SkipReasonKind kind = SkipReasonKind::MissedAsleep;
  std::string text;  // the preflight reasons' own text
};

// An automation run's status as the label needs it.
struct RunStatus {
  RunState state = RunState::Queued;
  std::optional<SkipReason> skip_reason;  // for Skipped
  std::uint32_t outcome = 0;              // for Settled
};

std::string run_status_label(const RunStatus& status);

// The registry preference "mesh": whether agents may start work on the
// user's other devices, and the devices that refuse it.
struct MeshSettings {
  bool agents = false;
  std::vector<std::string> refusing;

  // Fails with the refusal shown to the user.
  Result<void> check_remote_start(std::string_view device_id, std::string_view device_name) const;
};
TESSARIN_JSON_RECORD(MeshSettings, "MeshSettings", (agents, "agents", defaulted), (refusing, "refusing", defaulted));

// "This page is X.Y MiB with its assets inlined; the limit is 4 MiB. ..."
std::string page_too_large_message(std::uint64_t bytes);

}  // namespace tessarin::proto
