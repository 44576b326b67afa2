// An automation run as the run database keeps it and the RPC shows it: the `AutomationRun` record
// (what lists and replies show) and the `RunPayload` (the working data a run
// carries from firing to settlement), both compact JSON in one row.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api::automations {

enum class RunStatus : std::uint8_t { Queued, Skipped, Running, AwaitingInput, Settled, Failed, Cancelled, TimedOut };
TESSARIN_JSON_ENUM(RunStatus, (Queued, "queued"), (Skipped, "skipped"), (Running, "running"),
                   (AwaitingInput, "awaitingInput"), (Settled, "settled"), (Failed, "failed"),
                   (Cancelled, "cancelled"), (TimedOut, "timedOut"));
std::string_view run_status_word(RunStatus status);
// Queued, running and awaiting input; the others are final.
bool is_open_status(RunStatus status);

enum class RunOutcome : std::uint8_t { Done, Blocked, Failed, NoAction, Unknown };
TESSARIN_JSON_ENUM(RunOutcome, (Done, "done"), (Blocked, "blocked"), (Failed, "failed"), (NoAction, "no_action"),
                   (Unknown, "unknown"));

enum class TriggerKind : std::uint8_t { Schedule, Git, Pr, Linear, Manual };
TESSARIN_JSON_ENUM(TriggerKind, (Schedule, "schedule"), (Git, "git"), (Pr, "pr"), (Linear, "linear"),
                   (Manual, "manual"));

struct RunTrigger {
  TriggerKind kind = TriggerKind::Manual;
  std::optional<std::string> event_id;
  std::optional<proto::UtcTime> scheduled_for;
  proto::UtcTime fired_at;
  bool catch_up = false;
  std::string label;
  friend bool operator==(const RunTrigger&, const RunTrigger&) = default;
};
TESSARIN_JSON_RECORD(RunTrigger, "RunTrigger", (kind, "kind", required), (event_id, "eventId", default_absent),
                     (scheduled_for, "scheduledFor", default_absent), (fired_at, "firedAt", required),
                     (catch_up, "catchUp", defaulted), (label, "label", required));

// The reasons a run was recorded without running; two carry a text.
#define TESSARIN_SKIP_PLAIN(Name)                                  \
  struct Name {                                                    \
    friend bool operator==(const Name&, const Name&) = default;    \
  };                                                               \
  TESSARIN_JSON_RECORD(Name, #Name)
namespace skip {
TESSARIN_SKIP_PLAIN(Missed);
TESSARIN_SKIP_PLAIN(EngineOffline);
TESSARIN_SKIP_PLAIN(QueueFull);
TESSARIN_SKIP_PLAIN(RateLimited);
TESSARIN_SKIP_PLAIN(PreviousRunning);
TESSARIN_SKIP_PLAIN(QuietHours);
TESSARIN_SKIP_PLAIN(MissingProject);
TESSARIN_SKIP_PLAIN(Disabled);
struct Preflight {
  std::string detail;
  friend bool operator==(const Preflight&, const Preflight&) = default;
};
TESSARIN_JSON_RECORD(Preflight, "Preflight", (detail, "detail", required));
struct PreflightError {
  std::string detail;
  friend bool operator==(const PreflightError&, const PreflightError&) = default;
};
TESSARIN_JSON_RECORD(PreflightError, "PreflightError", (detail, "detail", required));
}  // namespace skip
#undef TESSARIN_SKIP_PLAIN

struct SkipReason : std::variant<skip::Missed, skip::EngineOffline, skip::QueueFull, skip::RateLimited,
                                 skip::PreviousRunning, skip::QuietHours, skip::Preflight, skip::PreflightError,
                                 skip::MissingProject, skip::Disabled> {
  using variant::variant;
};
TESSARIN_JSON_UNION(SkipReason, "SkipReason", "code", (skip::Missed, "missed"), (skip::EngineOffline, "engine_offline"),
                    (skip::QueueFull, "queue_full"), (skip::RateLimited, "rate_limited"),
                    (skip::PreviousRunning, "previous_running"), (skip::QuietHours, "quiet_hours"),
                    (skip::Preflight, "preflight"), (skip::PreflightError, "preflight_error"),
                    (skip::MissingProject, "missing_project"), (skip::Disabled, "disabled"));

struct DiffStat {
  std::uint32_t files = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  friend bool operator==(const DiffStat&, const DiffStat&) = default;
};
TESSARIN_JSON_RECORD(DiffStat, "DiffStat", (files, "files", required), (insertions, "insertions", required),
                     (deletions, "deletions", required));

struct AutomationRun {
  std::string id;
  std::string automation_id;
  RunTrigger trigger;
  RunStatus status = RunStatus::Queued;
  std::optional<SkipReason> skip_reason;
  std::optional<RunOutcome> outcome;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> chat_id;
  std::optional<std::string> branch;
  std::optional<DiffStat> diff_stat;
  std::vector<std::string> notes;
  bool read = false;
  bool archived = false;
  proto::UtcTime created_at;
  std::optional<proto::UtcTime> started_at;
  std::optional<proto::UtcTime> finished_at;
  friend bool operator==(const AutomationRun&, const AutomationRun&) = default;
};
TESSARIN_JSON_RECORD(AutomationRun, "AutomationRun", (id, "id", required), (automation_id, "automationId", required),
                     (trigger, "trigger", required), (status, "status", required),
                     (skip_reason, "skipReason", default_absent), (outcome, "outcome", default_absent),
                     (summary, "summary", default_absent), (error, "error", default_absent),
                     (chat_id, "chatId", default_absent), (branch, "branch", default_absent),
                     (diff_stat, "diffStat", default_absent), (notes, "notes", defaulted, skip_default),
                     (read, "read", defaulted), (archived, "archived", defaulted),
                     (created_at, "createdAt", required), (started_at, "startedAt", default_absent),
                     (finished_at, "finishedAt", default_absent));

struct RunPayload {
  json::Value vars;   // prompt variables, or null
  json::Value event;  // the event's text sections, or null
  std::optional<std::string> base_ref;
  std::optional<std::string> watch_ref;
  std::optional<std::string> fetch;
  std::optional<std::string> base_sha;
  std::optional<std::vector<std::string>> seen;  // exactly [ref, sha]
  std::optional<proto::UtcTime> not_before;
  std::optional<std::string> cwd;
  bool own_worktree = false;
  std::optional<std::string> baseline_turn;
  bool timing_out = false;
  friend bool operator==(const RunPayload&, const RunPayload&) = default;
};
TESSARIN_JSON_RECORD(RunPayload, "RunPayload", (vars, "vars", defaulted), (event, "event", defaulted),
                     (base_ref, "baseRef", default_absent), (watch_ref, "watchRef", default_absent),
                     (fetch, "fetch", default_absent), (base_sha, "baseSha", default_absent),
                     (seen, "seen", default_absent), (not_before, "notBefore", default_absent),
                     (cwd, "cwd", default_absent), (own_worktree, "ownWorktree", defaulted),
                     (baseline_turn, "baselineTurn", default_absent), (timing_out, "timingOut", defaulted));

std::string run_to_json(const AutomationRun& run);
Result<AutomationRun> run_from_json(std::string_view text);
std::string payload_to_json(const RunPayload& payload);
// Also refuses a `seen` that is not a pair.
Result<RunPayload> payload_from_json(std::string_view text);

// "run_" and the 32 hexadecimal digits of a random UUID.
std::string new_run_id();

}  // namespace tessarin::api::automations
