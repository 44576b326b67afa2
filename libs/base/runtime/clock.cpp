/*
 * Provides real time through steady timers and simulated time through a counter that advance()
 * moves. A simulated sleep parks on the shared state with its deadline as the key; advance() picks
 * the earliest due key, sets the time to it, wakes that waiter and lets settle run the woken task
 * before looking again. Blocking sleepers wait on a condition variable over the same mutex and are
 * notified at every step.
 */
#include "base/runtime/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time/clock.hpp"

namespace tessarin::rt {

namespace {

class SystemClock final : public Clock {
public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override { return now_ms(); }
  Awaitable<void> sleep_until(Instant deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  Awaitable<bool> wait_until(Instant deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // as_tuple delivers the error code as a value, so a cancelled wait yields false without an
    // exception.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
  void sleep_blocking(Duration d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

Awaitable<bool> Clock::wait_until(Instant deadline) const {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& e) {
    // Only a cancel becomes false; other errors still reach the caller.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

void Clock::sleep_blocking(Duration d) const {
  const Instant deadline = now() + d;
  for (Instant t = now(); t < deadline; t = now())
    std::this_thread::sleep_for(std::min<Duration>(deadline - t, std::chrono::milliseconds(1)));
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

struct SimClock::State : detail::WaitSite {
  Duration now{};  // under mutex; since Instant{}
  std::int64_t wall_start_ms = 0;
  std::condition_variable_any moved;  // with mutex: blocking sleepers
};

SimClock::SimClock(std::function<void()> settle, std::int64_t wall_start_ms)
    : state_(std::make_shared<State>()), settle_(std::move(settle)) {
  state_->wall_start_ms = wall_start_ms;
}

SimClock::~SimClock() = default;

Instant SimClock::now() const {
  std::lock_guard lock(state_->mutex);
  return Instant(state_->now);
}

std::int64_t SimClock::wall_ms() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall_start_ms + std::chrono::duration_cast<std::chrono::milliseconds>(state_->now).count();
}

void SimClock::sleep_blocking(Duration d) const {
  std::unique_lock lock(state_->mutex);
  // Computed under the lock that advance() needs to move time, so no step falls between reading
  // now and waiting. A zero or negative `d` returns at once.
  const Duration due = state_->now + d;
  state_->moved.wait(lock, [&] { return state_->now >= due; });
}

Awaitable<void> SimClock::sleep_until(Instant deadline) const {
  auto state = state_;
  auto due = deadline.time_since_epoch();
  // The key is the deadline in clock ticks, the same unit as `now`, so advance() can compare the
  // two directly.
  co_await detail::park(state, [s = state.get(), due] { return s->now >= due; }, due.count());
}

Awaitable<bool> SimClock::wait_until(Instant deadline) const {
  auto state = state_;
  auto due = deadline.time_since_epoch();
  co_return co_await detail::park_or_cancelled(state, [s = state.get(), due] { return s->now >= due; }, due.count());
}

// From time 0 with a timer at 3 whose task then sleeps 4 more, advancing by 10 fires at 3 and at 7
// and ends at 10. The waiters are scanned afresh each round because settling may add or remove
// some.
void SimClock::advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + d;
  }
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      detail::Waiter* first = nullptr;
      for (auto* w = state_->waiters.front(); w; w = w->next)
        if (w->key <= target.count() && (!first || w->key < first->key)) first = w;
      if (!first) {
        state_->now = std::max(state_->now, target);
        state_->moved.notify_all();
        break;
      }
      // Time moves before the wake, so the woken task reads its own deadline as now and its next
      // sleep counts from there. The max keeps a key already passed from turning time back.
      state_->now = std::max(state_->now, Duration(first->key));
      state_->moved.notify_all();
      state_->wake_locked(first);
    }
    // Runs with the mutex released, since woken tasks may read this clock or sleep on it, and both
    // take the lock.
    if (settle_) settle_();
  }
  if (settle_) settle_();
}

void SimClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard lock(state_->mutex);
  // Stores the start that makes wall_ms() read `ms` now: with 5000 ms elapsed, setting 12000
  // stores 7000.
  state_->wall_start_ms = ms - std::chrono::duration_cast<std::chrono::milliseconds>(state_->now).count();
}

std::size_t SimClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (auto* w = state_->waiters.front(); w; w = w->next) ++n;
  return n;
}

Awaitable<void> sleep_until(const Clock& clock, Instant deadline) {
  co_await clock.sleep_until(deadline);
}

Awaitable<void> sleep(const Clock& clock, Duration d) { co_await clock.sleep_until(clock.now() + d); }

Awaitable<void> detail::elapse(const Clock& clock, Duration d) { co_await clock.wait_until(clock.now() + d); }

}  // namespace tessarin::rt
