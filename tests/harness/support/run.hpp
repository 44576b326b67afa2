// Test helpers: run a coroutine to completion on a fresh runtime, and
// clocks whose sleeps pass at once in simulated time.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <stdexcept>
#include <type_traits>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::harness::testing {

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};

// Runs `task` to its end on a runtime without worker threads, driven by the
// calling thread: the toolkit's deterministic test mode.
template <class T>
auto run(boost::asio::awaitable<T> task) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2});
  auto out = rt::block_on(runtime, std::move(task));
  if constexpr (std::is_void_v<T>) {
    EXPECT_TRUE(out) << out.error().chain_text();
  } else if constexpr (IsResult<T>::value) {
    return out;
  } else {
    if (!out) throw std::runtime_error(out.error().chain_text());
    return std::move(*out);
  }
}

// Simulated time that runs ahead: every sleep moves the clock to its
// deadline and yields once, so a grace period of seconds passes in
// microseconds while real processes keep their real speed.
class JumpingTime {
public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void jump_to(std::chrono::steady_clock::time_point deadline) {
    auto target = deadline.time_since_epoch().count();
    auto cur = ticks_.load();
    while (cur < target && !ticks_.compare_exchange_weak(cur, target)) {
    }
  }
  void advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }

private:
  std::atomic<std::chrono::steady_clock::duration::rep> ticks_{1'000'000'000};
};

// Simulated time that jumps: a sleep, on the runtime or blocking, moves the
// clock to its deadline (a task's sleep also yields once).
class JumpingClock final : public rt::Clock {
public:
  rt::Instant now() const override { return time_.now(); }
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    time_.jump_to(deadline);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  void sleep_blocking(rt::Duration d) const override { time_.jump_to(time_.now() + d); }
  void advance(rt::Duration d) { time_.advance(d); }

private:
  mutable JumpingTime time_;
};

// Simulated time for blocking pollers that still lets real time pass on
// each sleep (at most `real_pause`), so that real processes make progress
// while timeouts of seconds pass quickly; `advance` jumps ahead.
class SteppingClock final : public rt::Clock {
public:
  explicit SteppingClock(rt::Duration real_pause = std::chrono::hours(1)) : real_pause_(real_pause) {}
  rt::Instant now() const override { return time_.now(); }
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    time_.jump_to(deadline);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  void sleep_blocking(rt::Duration d) const override {
    std::this_thread::sleep_for(std::min(d, real_pause_));
    time_.advance(d);
  }
  void advance(rt::Duration d) { time_.advance(d); }

private:
  rt::Duration real_pause_;
  mutable JumpingTime time_;
};

}  // namespace tessarin::harness::testing
