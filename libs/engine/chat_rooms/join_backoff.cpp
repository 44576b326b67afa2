/*
 * Sleeps until a deadline or one of three signals, whichever comes first, and turns the cause into
 * the loop's next back-off.
 */
#include "engine/chat_rooms/join_backoff.hpp"

#include <algorithm>

#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

struct ChangeSource {
  const rt::WatchReceiver<std::uint64_t>& watch;
  bool ready_now() const { return watch.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return watch.wait_ready(); }
};

}  // namespace

rt::Awaitable<rt::Duration> join_backoff_wait(const rt::Clock& clock, rt::Duration backoff, rt::Duration jitter,
                                              JoinWaitSignals signals) {
  while (signals.reachable.try_recv()) {
  }
  // Stands in when the caller has no registry signal: it never changes, so the select keeps its
  // four sources and the case numbers below stay the same.
  rt::WatchSender<std::uint64_t> unchanging(0);
  auto none = unchanging.subscribe();
  rt::WatchReceiver<std::uint64_t>& change = signals.change ? *signals.change : none;
  rt::Notify never;
  const auto until = clock.now() + backoff + jitter;
  rt::Select select;
  const auto which = co_await select.ready(rt::DeadlineSource{clock, until, never}, signals.wake, signals.reachable,
                                           ChangeSource{change});
  switch (which) {
    // Only the back-off doubles, not the jitter: 500 ms gives 1 s, 8 s gives 16 s, and 16 s stays
    // 16 s.
    case 0: co_return std::min<rt::Duration>(backoff * 2, join_backoff_cap);
    case 1: (void)signals.wake.try_recv(); break;
    case 2: (void)signals.reachable.try_recv(); break;
    default: (void)change.get(); break;
  }
  co_return join_first_backoff;
}

}  // namespace tessarin::engine::chat_rooms
