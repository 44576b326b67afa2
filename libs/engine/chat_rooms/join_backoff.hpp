// The wait between two attempts of a chat's join loop: the back-off plus
// its jitter, cut short by a wake notice, a link-reachable notice or a
// change of the registry. A notice that was already queued when the wait
// began (the loop's own dial announces reachable) does not cut it.
//
// One coroutine on the loop's task; the receivers are the loop's own.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/system_events.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::engine::chat_rooms {

inline constexpr rt::Duration join_first_backoff = std::chrono::milliseconds(500);
inline constexpr rt::Duration join_backoff_cap = std::chrono::seconds(16);

struct JoinWaitSignals {
  rt::BroadcastReceiver<rt::ResumedFromSuspend>& wake;
  rt::BroadcastReceiver<rt::NetworkReachable>& reachable;
  // The registry's change signal; none: it never ends the wait.
  rt::WatchReceiver<std::uint64_t>* change = nullptr;
};

// Waits `backoff` + `jitter` or less; the next back-off: twice this one
// (at most 16 s) when the sleep ran out, 500 ms when a signal ended it.
rt::Awaitable<rt::Duration> join_backoff_wait(const rt::Clock& clock, rt::Duration backoff, rt::Duration jitter,
                                              JoinWaitSignals signals);

}  // namespace tessarin::engine::chat_rooms
