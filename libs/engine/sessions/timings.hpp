// The session runtime's timings and the environment variables that override
// them:
//
//   TESSARIN_TURN_QUIESCE_MS       quiet time after which a turn whose agent
//                                  does not end its turns itself is closed;
//                                  "0" no limit; default 120 s for such
//                                  agents, none for the others
//   TESSARIN_SELF_TURN_QUIESCE_MS  the same for a turn the agent started by
//                                  itself while parked; "0" no limit;
//                                  default the turn limit, else 120 s
//   TESSARIN_SESSION_IDLE_MS       how long a parked session waits for its
//                                  next turn; "0" forever; default 15 min
//   TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS
//                                  for crash tests only: a fresh start waits
//                                  this long between writing the user's
//                                  message and starting the agent; unset
//                                  (the default) or "0": no wait
//   TESSARIN_TEST_PAUSE_BEFORE_USER_MESSAGE_MS
//                                  for crash tests only: a run command,
//                                  once taken, waits this long before its
//                                  message is written; unset or "0": no wait
//
// A value counts only when it is a whole number of milliseconds. Plain
// values; reading them only reads the environment given.
#pragma once

#include <chrono>
#include <optional>

#include "base/env/environment.hpp"

namespace tessarin::engine::sessions {

using Millis = std::chrono::milliseconds;

// A limit from the environment: unset or unreadable (nullopt), "0" (no
// limit) or a number of milliseconds.
struct LimitSetting {
  bool given = false;
  std::optional<Millis> limit;
};

// The longest a Stop waits for a turn to end before the runtime is given up.
inline constexpr Millis stop_settle_limit{15'000};

struct SessionTimings {
  LimitSetting turn_quiesce;
  LimitSetting self_turn_quiesce;
  LimitSetting session_idle;
  // How long an interrupted turn may take to end before its stream is dropped.
  Millis interrupt_grace{3000};
  // The same for an adapter whose session outlives a stop: room for its own
  // settle (an ACP agent's 12 s), which keeps the session when it ends in
  // time and retires the process itself when not.
  Millis kept_session_interrupt_grace{stop_settle_limit};
  // How long a shutdown of a runtime waits for its process tree to be gone.
  Millis shutdown_wait{5000};
  // Crash tests hold a start in the window between its user message and
  // its run; none in production.
  std::optional<Millis> test_pause_after_user_message;
  // ... and a run command between being taken and writing its message.
  std::optional<Millis> test_pause_before_user_message;

  static SessionTimings from_env(const env::Environment& env);

  // The quiet limit of a turn, by the adapter's answer to "ends its turns
  // itself" and whether the agent started the turn by itself.
  std::optional<Millis> quiet_limit(bool ends_turns_itself, bool self_started) const;
  // How long a parked session waits; nullopt: forever.
  std::optional<Millis> idle_limit() const;
};

inline constexpr Millis default_quiet_limit{120'000};
inline constexpr Millis default_idle_limit{15 * 60'000};

}  // namespace tessarin::engine::sessions
