// Waiting for another chat's turn: the chat's session rows followed on
// `WatchSessions` until they show the turn's end (or a question, or an
// error), then the chat's transcript for the new assistant replies, all
// within one time limit. `TurnWatch` is the pure decision over the rows.
//
// A wait runs on the caller's task and holds at most one stream at a time;
// dropping the call drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "base/time/clock.hpp"
#include "mcp/link/engine_link.hpp"

namespace tessarin::mcp {

enum class TurnOutcome { Completed, AwaitingInput, Errored, Interrupted, TimedOut };

// `timeout_secs` capped at 3600, else 600.
std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs);

// A completed turn whose reply has not finished yet is given this long for
// it, after which the replies found so far are reported.
inline constexpr auto reply_settle_limit = std::chrono::seconds(3);
// The pause before a closed WatchSessions stream is opened again.
inline constexpr auto sessions_reopen_pause = std::chrono::milliseconds(300);

class TurnWatch {
public:
  // `base_row`: the chat's row when the message was sent; `expect_turn`:
  // the wait follows a send of this bridge.
  TurnWatch(std::optional<api::SessionEntry> base_row, bool expect_turn)
      : base_(std::move(base_row)), last_(base_), expect_turn_(expect_turn) {}

  // The outcome one snapshot's row for the chat decides, or none to keep
  // waiting. A finishing row becomes the final row.
  std::optional<TurnOutcome> observe(const std::optional<api::SessionEntry>& row, Timestamp now);

  // The last row seen (the base row until another comes), or the final one.
  const std::optional<api::SessionEntry>& last_row() const noexcept { return last_; }

private:
  std::optional<api::SessionEntry> base_;
  std::optional<api::SessionEntry> last_;
  bool expect_turn_;
  bool seen_busy_ = false;
};

struct TurnWait {
  std::vector<std::string> known_ids;  // replies are the messages not among these
  std::optional<api::SessionEntry> base_row;
  std::chrono::seconds limit{0};
  api::ChatRowReply chat;
  bool expect_turn = false;
};

// The turn object: outcome, status, sessionStatus, lastTurnOutcome,
// statusStale, terminalActivity, timedOut, pendingInput, replies.
rt::Awaitable<Result<json::Value>> await_turn(EngineLink& link, TurnWait wait);

}  // namespace tessarin::mcp
