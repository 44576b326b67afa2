// The injectable clock: every timeout and sleep in the engine goes through a
// Clock, so tests run in simulated time without waiting.
//
// system_clock() is the real one (monotonic time from std::chrono::
// steady_clock, timers on Asio, wall time from base/time's now_ms()).
// SimClock's time moves only when a test calls advance(), which fires the
// due timers in deadline order. Both are safe for concurrent use. A Clock
// must outlive every sleep on it. Code that measures an interval for a log
// reads it from its Clock too, so that all its time is one clock's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/detail/race.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t wall_ms() const = 0;
  // Completes at `deadline` (at once when it has passed); throws
  // operation_aborted when cut short.
  virtual Awaitable<void> sleep_until(Instant deadline) const = 0;
  // sleep_until() for waits that are cut short routinely (a deadline that
  // loses a select): true at `deadline`, false when cancelled, and nothing
  // thrown for the cancel. By default sleep_until() with the cancel caught.
  virtual Awaitable<bool> wait_until(Instant deadline) const;
  // Blocks the calling thread for `d` of this clock's time: for blocking
  // pollers on the blocking pool or a plain thread (a version probe, the
  // login-shell capture), never in a task. By default it waits in real
  // steps of at most a millisecond until now() has moved `d` on.
  virtual void sleep_blocking(Duration d) const;
};

const Clock& system_clock();

class SimClock final : public Clock {
public:
  // `settle` runs after each timer fires and at the end of advance(): it
  // should let the woken tasks run, e.g. Runtime::run_ready() on a runtime
  // without worker threads. Time starts at Instant{} and `wall_start_ms`.
  explicit SimClock(std::function<void()> settle = {}, std::int64_t wall_start_ms = 1'700'000'000'000);
  ~SimClock() override;
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  Instant now() const override;
  std::int64_t wall_ms() const override;
  Awaitable<void> sleep_until(Instant deadline) const override;
  Awaitable<bool> wait_until(Instant deadline) const override;
  // Returns once advance() has moved time `d` on.
  void sleep_blocking(Duration d) const override;

  // Moves time forward by `d`, firing every timer due by then in deadline
  // order (equal deadlines in the order they were set), and settling after
  // each, so a timer set by a woken task fires in the same advance when due.
  void advance(Duration d);
  // Sets the wall clock to `ms`, forwards or back, as when the system's
  // clock is set; monotonic time and the timers do not move.
  void set_wall_ms(std::int64_t ms);
  // Timers waiting to fire.
  std::size_t pending_timers() const;

private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void()> settle_;
};

Awaitable<void> sleep_until(const Clock& clock, Instant deadline);
Awaitable<void> sleep(const Clock& clock, Duration d);

namespace detail {
// Ends once `d` has passed, and also, without throwing, when cancelled: the
// timer of a timeout that is cancelled whenever the work wins.
Awaitable<void> elapse(const Clock& clock, Duration d);
}  // namespace detail

// Runs `op` for at most `d` of `clock`'s time; timed_out_error (is_timeout)
// when it takes longer, in which case `op` is cancelled. A Result<T> op
// gives Result<T>. An op that cannot be cancelled (run_blocking) is waited
// for, and a value it then produces is returned rather than dropped.
template <class T>
Awaitable<detail::Flattened<T>> with_timeout(const Clock& clock, Duration d, Awaitable<T> op) {
  auto value = co_await detail::run_until(std::move(op), detail::elapse(clock, d));
  co_return detail::flatten<T>(std::move(value),
                               timed_out_error(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}

}  // namespace tessarin::rt
