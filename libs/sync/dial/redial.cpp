/*
 * Runs a room link in turns of dialing, serving and backing off, until the stop signal is raised
 * or a first failure has been handed to the join. A turn starts in dial_once, which races one
 * spawned connect against the dial wait and the stop signal; its result leads to a fallback run or
 * to the client's run_link hook. Both ways end in wait_backoff, which also grows or resets the
 * back-off. A select returns the index of its ready source, so argument order and the numbers
 * tested must change together.
 */
#include "sync/dial/redial.hpp"

#include <algorithm>
#include <string>

#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync::dial {

namespace {

using Deadline = rt::DeadlineSource;

rt::Duration drawn(const RedialLoop& loop, rt::Duration up_to) {
  return loop.jitter ? loop.jitter(up_to) : rt::Duration(0);
}

// The back-off wait; false when the stop signal was raised.
rt::Awaitable<bool> wait_backoff(RedialLoop& loop, rt::Duration& backoff,
                                 rt::BroadcastReceiver<rt::ResumedFromSuspend>& wake,
                                 rt::BroadcastReceiver<rt::NetworkReachable>& reachable) {
  // Notices that came while the loop was dialing or linked are dropped first; left queued, they
  // would end this wait at once.
  while (wake.try_recv()) {
  }
  while (reachable.try_recv()) {
  }
  const auto& clock = loop.clock;
  if (loop.retry_at_ms)
    loop.retry_at_ms->store(clock.wall_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
  rt::Notify never;
  // The retry time published above leaves this jitter out, so a 4 s back-off is announced as 4 s
  // but lasts 4 to 5 s.
  const auto until = clock.now() + backoff + drawn(loop, backoff / 4);
  rt::Select select;
  const auto which = co_await select.ready(Deadline{clock, until, never}, wake, reachable, StopSource{loop.stop});
  if (loop.retry_at_ms) loop.retry_at_ms->store(0);
  if (which == 1 || which == 2) {
    // The extra draw keeps clients that got the same notice from dialing at the same instant.
    if (const auto settle = drawn(loop, first_backoff); settle > rt::Duration(0)) co_await rt::sleep(clock, settle);
    backoff = first_backoff;
    co_return true;
  }
  if (which == 3 && stop_raised(loop.stop)) co_return false;
  // Doubling follows the wait, so the waits run 250 ms, 500 ms, 1 s and on to 8 s and 16 s, where
  // they stay.
  backoff = std::min(backoff * 2, backoff_cap);
  co_return true;
}

// `done` covers a connect that answered with an error as well; the caller looks into the result
// for that.
enum class Dialled : std::uint8_t { done, timed_out, stop };

// One attempt of `connect` within the dial wait; the attempt is dropped
// when the wait runs out or the stop signal is raised.
rt::Awaitable<Dialled> dial_once(RedialLoop& loop, std::optional<Result<RoomConnection>>& dialled) {
  auto result = rt::channel<Result<RoomConnection>>(1);
  auto attempt = rt::spawn(loop.executor, [connect = loop.connect, tx = std::move(result.sender)]() mutable
                                              -> rt::Awaitable<void> { (void)tx.try_send(co_await connect()); });
  rt::Notify never;
  rt::Select select;
  // Fixed before the loop, so that another turn of it does not lengthen the dial wait.
  const auto give_up_at = loop.clock.now() + loop.dial_wait;
  for (;;) {
    const auto which =
        co_await select.ready(result.receiver, Deadline{loop.clock, give_up_at, never}, StopSource{loop.stop});
    if (which == 0) {
      dialled = result.receiver.try_recv();
      if (dialled) break;
      continue;
    }
    if (which == 1) break;
    if (stop_raised(loop.stop)) {
      attempt.abort();
      co_return Dialled::stop;
    }
  }
  attempt.abort();
  co_return dialled ? Dialled::done : Dialled::timed_out;
}

}  // namespace

// The change is consumed before the value is read; otherwise StopSource would stay ready and a
// select on it would return at once, over and over.
bool stop_raised(rt::WatchReceiver<bool>& stop) {
  (void)stop.has_changed();
  return stop.get() || stop.is_closed();
}

rt::Awaitable<void> run_redial_loop(RedialLoop loop) {
  const std::string room(loop.room);
  rt::Duration backoff = first_backoff;
  // Answering here makes sent() true before the first dial, so a failed first attempt backs off
  // instead of ending the loop.
  if (loop.has_fallback) {
    loop.first.send({});
    loop.start_fallback();
  }
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  for (;;) {
    if (stop_raised(loop.stop)) co_return;
    const auto attempt = loop.dial_attempts.fetch_add(1) + 1;
    std::optional<Result<RoomConnection>> dialled;
    const auto dial = co_await dial_once(loop, dialled);
    if (dial == Dialled::stop) co_return;
    if (dial == Dialled::timed_out) {
      if (!loop.first.sent()) {
        loop.first.send(fail(websocket_error("connect timeout")));
        co_return;
      }
      LOG_WARN(loop.log_target, room + " dial timed out; backing off", {"attempt", attempt});
      if (loop.dial_failed) loop.dial_failed("dial timed out");
      loop.start_fallback();
      if (!co_await wait_backoff(loop, backoff, wake, reachable)) co_return;
      continue;
    }
    if (!*dialled) {
      if (!loop.first.sent()) {
        loop.first.send(fail(std::move(dialled->error())));
        co_return;
      }
      const std::string text(dialled->error().message());
      LOG_WARN(loop.log_target, room + " dial failed; backing off", {"error", text}, {"attempt", attempt});
      if (loop.dial_failed) loop.dial_failed("dial failed: " + text);
      loop.start_fallback();
      if (!co_await wait_backoff(loop, backoff, wake, reachable)) co_return;
      continue;
    }
    const auto connected_at = loop.clock.now();
    auto connection = std::move(**dialled);
    if (co_await loop.run_link(connection) == LinkEnd::stop) co_return;
    const bool was_connected = loop.link_ended();
    if (!loop.first.sent()) {
      loop.first.send(fail(protocol_error(room + " handshake failed")));
      co_return;
    }
    // With the back-off at 8 s, a connected link that held 31 s is followed by a 250 ms wait, one
    // that held 5 s by the full 8 s.
    if (was_connected && loop.clock.now() - connected_at >= steady_link) backoff = first_backoff;
    loop.start_fallback();
    if (!co_await wait_backoff(loop, backoff, wake, reachable)) co_return;
  }
}

}  // namespace tessarin::sync::dial
