// How the last turn of a chat's agent session ended (`NativeTurnOutcome`),
// with the wait for a provider's usage limit when the turn stopped at one
// (`LimitWait`).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::doc {

// Times in records are the shared vocabulary's RFC 3339 text.
using proto::UtcTime;

enum class TurnOutcomeStatus : std::uint8_t { Completed, Interrupted, Errored };
TESSARIN_JSON_ENUM(TurnOutcomeStatus, (Completed, "completed"), (Interrupted, "interrupted"), (Errored, "errored"));

enum class LimitResumeState : std::uint8_t { Waiting, NoResetTime, GaveUp, Overdue, Failed };
TESSARIN_JSON_ENUM(LimitResumeState, (Waiting, "waiting"), (NoResetTime, "noResetTime"), (GaveUp, "gaveUp"),
                   (Overdue, "overdue"), (Failed, "failed"));

struct LimitWait {
  std::optional<UtcTime> resets_at;
  LimitResumeState state = LimitResumeState::Waiting;
  friend bool operator==(const LimitWait&, const LimitWait&) = default;
};
TESSARIN_JSON_RECORD(LimitWait, "LimitWait",
  (resets_at, "resetsAt", default_absent),
  (state, "state", required));

struct NativeTurnOutcome {
  TurnOutcomeStatus status = TurnOutcomeStatus::Completed;
  UtcTime finished_at;
  std::optional<LimitWait> limit;
  friend bool operator==(const NativeTurnOutcome&, const NativeTurnOutcome&) = default;
};
TESSARIN_JSON_RECORD(NativeTurnOutcome, "NativeTurnOutcome",
  (status, "status", required),
  (finished_at, "finishedAt", required),
  (limit, "limit", default_absent));

}  // namespace tessarin::doc
