// Waits bounded by a fixed instant rather than a span: a select source for
// a deadline that may be unset, and with_deadline() for one operation.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"

namespace tessarin::rt {

// Ready once the clock reaches `at`; never without one. A plain view over
// its clock and the never-notified Notify it waits on without a deadline;
// it belongs to one wait of one task.
struct DeadlineSource {
  const Clock& clock;
  std::optional<Instant> at;
  const Notify& never;
  bool ready_now() const { return at && clock.now() >= *at; }
  Awaitable<void> wait_ready() const { return at ? reached(clock, *at) : never.wait_ready(); }

private:
  static Awaitable<void> reached(const Clock& clock, Instant at) { (void)co_await clock.wait_until(at); }
};

// with_deadline(clock, at, op) (below) for an operation of several steps
// whose cancel can be lost between two of them (a step that completed as
// the cancel came goes on to the next one): `expire` runs on the caller's
// strand when `at` is reached, or when the whole wait is cancelled, while
// `op` has not ended, and closes what `op` waits on, so that it ends in
// whatever step it is. A value `op` still ends with (its error from the
// close) is returned, as always.
template <class T, class Expire>
Awaitable<detail::Flattened<T>> with_deadline(const Clock& clock, Instant at, Awaitable<T> op, Expire expire) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(at - clock.now(), Duration::zero()));
  // Both run on this strand, so the flag needs no lock; shared, since a
  // runtime that drops its parked tasks destroys the frames in no set order.
  auto ended = std::make_shared<bool>(false);
  auto track = [](Awaitable<T> work, std::shared_ptr<bool> done) -> Awaitable<T> {
    struct Mark {
      std::shared_ptr<bool> done;
      ~Mark() { *done = true; }
    } mark{std::move(done)};
    co_return co_await std::move(work);
  };
  auto reach = [](const Clock& c, Instant deadline, std::shared_ptr<const bool> done, Expire then) -> Awaitable<void> {
    // Cancelled before it waited (the whole wait was), it goes straight on
    // to the close rather than throwing past it.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() == boost::asio::cancellation_type::none) (void)co_await c.wait_until(deadline);
    if (!*done) then();
  };
  auto value = co_await detail::run_until(track(std::move(op), ended), reach(clock, at, ended, std::move(expire)));
  co_return detail::flatten<T>(std::move(value), timed_out_error(left));
}

// with_timeout() up to `at` (timed out at once when it has passed), for a
// limit that spans several waits: time that moves between reading the
// clock and arming the timer still counts against it, where a span taken
// from now() each time would start over.
template <class T>
Awaitable<detail::Flattened<T>> with_deadline(const Clock& clock, Instant at, Awaitable<T> op) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(at - clock.now(), Duration::zero()));
  auto reach = [](const Clock& c, Instant deadline) -> Awaitable<void> { (void)co_await c.wait_until(deadline); };
  auto value = co_await detail::run_until(std::move(op), reach(clock, at));
  co_return detail::flatten<T>(std::move(value), timed_out_error(left));
}

}  // namespace tessarin::rt
