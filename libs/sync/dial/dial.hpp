// The sync client's WebSocket dial: the transport's dial (resolution, the
// staggered TCP race over the resolved addresses, TLS, the handshake) under
// a 20-second deadline, announcing that the network is reachable when it
// succeeds; and the suspend detector behind the "wake" notices.
//
// A dial is one operation of the awaiting task; dropping it drops every
// attempt in flight. The notices are the runtime's two process-wide
// broadcasts (base/runtime/system_events.hpp); sending never waits.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::sync::dial {

inline constexpr rt::Duration dial_limit = std::chrono::seconds(20);

// The connected socket, or an error: "WebSocket dial timed out" (Io kind,
// timed out) after 20 seconds, else the transport's text with the system's
// code when it had one.
rt::Awaitable<Result<std::unique_ptr<rpc::ws::Socket>>> dial(std::string url, const rt::Clock& clock);

}  // namespace tessarin::sync::dial

namespace tessarin::sync {

inline void notify_reachable() { rt::announce_network_reachable(); }
inline rt::BroadcastReceiver<rt::NetworkReachable> subscribe_reachable() { return rt::subscribe_network_reachable(); }

}  // namespace tessarin::sync

namespace tessarin::sync::wake {

// How often the detector compares the clocks, and how far wall time must
// run ahead of monotonic time over one period to count as a suspend.
inline constexpr rt::Duration detector_period = std::chrono::seconds(5);
inline constexpr rt::Duration detector_threshold = std::chrono::seconds(10);

// The detector's body: every `period`, when the wall clock advanced more
// than `threshold` beyond the monotonic clock, logs "wake: system resumed
// from suspend" (slept_s) and sends one wake notice. Runs until aborted.
rt::Awaitable<void> run_detector(const rt::Clock& clock, rt::Duration period = detector_period,
                                 rt::Duration threshold = detector_threshold);

// A new receiver of the wake notices; the first call starts the detector on
// `executor` and `clock` (once per process; it runs until the process ends).
rt::BroadcastReceiver<rt::ResumedFromSuspend> subscribe(const rt::Executor& executor, const rt::Clock& clock);

}  // namespace tessarin::sync::wake
