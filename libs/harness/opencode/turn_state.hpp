// `OpenCodeTurnState`: the record of the turn an OpenCode session runs. The
// session task makes one per turn and lends it to the decoder for one event
// at a time; it has no behaviour of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/runtime/clock.hpp"

namespace tessarin::harness::opencode {

inline constexpr rt::Duration initial_quiet_period = std::chrono::milliseconds(100);

struct OpenCodeTurnState {
  std::optional<std::string> error_text;
  rt::Duration quiet_period = initial_quiet_period;
  std::optional<rt::Instant> settle_at;
  std::optional<rt::Instant> stall_deadline;
  std::set<std::string> open_tool_calls;
  bool running = true;
  // The server said busy or retrying, or the session itself asked for an abort.
  bool busy_seen = false;
  bool activity_seen = false;
  bool output_seen = false;
  bool retry_warned = false;
  bool failed = false;
  bool awaiting_delivery = false;
  // The session asked the server to cut this turn short for a queued steer.
  bool preempting = false;
  std::uint8_t idle_count = 0;

  static OpenCodeTurnState started(rt::Instant now, std::optional<rt::Duration> stall_period, bool awaiting_delivery) {
    OpenCodeTurnState s;
    if (stall_period) s.stall_deadline = now + *stall_period;
    s.awaiting_delivery = awaiting_delivery;
    return s;
  }
};

}  // namespace tessarin::harness::opencode
