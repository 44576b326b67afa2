/*
 * Tests sleeps, timeouts and wall time, mostly on a simulated clock that moves only when a test
 * calls advance. A task is started, parks on its timer, and goes on when the clock reaches the
 * deadline, so limits can be checked to the millisecond without real waiting. Monotonic time
 * drives the timers, and wall time can be set apart from it. The last tests run the system clock
 * on a real runtime.
 */
#include "base/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/runtime/channel.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using namespace std::chrono_literals;

using SimulatedTime = test::SimulatedRuntime;

TEST_F(SimulatedTime, WithTimeoutFiresOnlyWhenSimulatedTimeReachesIt) {
  auto [tx, rx] = channel<int>(1);
  auto task = start([&]() -> Awaitable<std::string> {
    auto r = co_await with_timeout(clock, 5s, rx.recv());
    if (r) co_return "received";
    co_return fmt::format("{} {}", r.error().message(), is_timeout(r.error()));
  });
  // One millisecond short of the limit nothing may happen; the next advance lands exactly on 5 s,
  // and the deadline counts as reached when equal, not only when passed.
  clock.advance(4999ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(finish(task), Result<std::string>("timed out after 5000 ms true"));
  // The timed-out receive took nothing.
  (void)tx.try_send(3);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST_F(SimulatedTime, WithTimeoutGivesTheValueWhenItArrivesInTime) {
  auto [tx, rx] = channel<int>(1);
  auto task = start([&]() -> Awaitable<Result<std::optional<int>>> {
    co_return co_await with_timeout(clock, 5s, rx.recv());
  });
  clock.advance(2s);
  (void)tx.try_send(11);
  runtime.run_ready();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(finish(task), Result<std::optional<int>>(11));
  EXPECT_EQ(clock.pending_timers(), 0u) << "the timeout's timer was cancelled";
}

TEST_F(SimulatedTime, TimersFireInDeadlineOrderIncludingOnesSetByWokenTasks) {
  std::vector<std::string> fired;
  auto sleeper = [&](std::string name, Duration d) {
    // name and d are copied because sleeper's parameters are gone once it returns, while the
    // coroutine still needs them. The rest is captured by reference and outlives the tasks.
    return start([&, name, d]() -> Awaitable<void> {
      co_await sleep(clock, d);
      fired.push_back(name);
      if (name == "1s") {
        co_await sleep(clock, 500ms);  // due at 1.5s, before the 2s timer
        fired.push_back("1.5s");
      }
    });
  };
  // Started out of deadline order on purpose. The two 2 s sleepers share a deadline and fire in
  // the order they were started.
  auto c = sleeper("3s", 3s);
  auto a = sleeper("1s", 1s);
  auto b = sleeper("2s", 2s);
  auto b2 = sleeper("2s again", 2s);
  // A single advance has to stop at each deadline on the way. The first task wakes with the clock
  // at 1 s, so its 500 ms sleep is due at 1.5 s; a jump straight to 10 s would put it at 10.5 s
  // and it would never fire here.
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "1.5s", "2s", "2s again", "3s"}));
  // Time ends at the full amount advanced, not at the last timer, which was due at 3 s.
  EXPECT_EQ(clock.now(), Instant(10s));
}

TEST_F(SimulatedTime, AbortCutsASleepShortAndRemovesItsTimer) {
  auto task = start([&]() -> Awaitable<void> { co_await sleep(clock, 1h); });
  // start has already run the task into its sleep, so the timer is registered without any advance.
  EXPECT_EQ(clock.pending_timers(), 1u);
  task.abort();
  auto r = finish(task);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(SimulatedTime, WallTimeMovesWithSimulatedTime) {
  auto start_ms = clock.wall_ms();
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_ms() - start_ms, 1500);
  auto task = start([&]() -> Awaitable<void> { co_await sleep_until(clock, clock.now() - 1s); });
  EXPECT_TRUE(task.is_finished()) << "a deadline in the past completes at once";
}

TEST_F(SimulatedTime, SettingTheWallClockMovesNeitherMonotonicTimeNorTimers) {
  // Moves monotonic time off its starting point, so that a set_wall_ms that reset it would be
  // noticed.
  clock.advance(250ms);
  const auto mono = clock.now();
  auto task = start([&]() -> Awaitable<void> { co_await sleep(clock, 1s); });
  for (std::int64_t wall : {std::int64_t{5'000}, std::int64_t{1'000}, std::int64_t{1'800'000'000'000}}) {  // back as well as forward
    clock.set_wall_ms(wall);
    EXPECT_EQ(clock.wall_ms(), wall);
    EXPECT_EQ(clock.now(), mono);
    EXPECT_FALSE(task.is_finished());
  }
  clock.advance(1s);
  EXPECT_EQ(clock.wall_ms(), 1'800'000'001'000) << "the wall clock goes on from where it was set";
  EXPECT_TRUE(task.is_finished());
}

// A blocking poller on a plain thread sleeps in simulated time too: it wakes
// only once the test has moved the clock past its deadline.
TEST_F(SimulatedTime, ABlockingSleepEndsWhenSimulatedTimeReachesIt) {
  // Set last by the poller, as the signal to stop advancing. before and after are plain variables
  // and are read only after the join.
  std::atomic<bool> woke{false};
  Instant before{}, after{};
  // The test thread advances in small steps until woke is set. It cannot know when the poller has
  // read its start time and gone to sleep, and a single 5 s advance could come too early and leave
  // it sleeping.
  std::thread poller([&] {
    before = clock.now();
    clock.sleep_blocking(5s);
    after = clock.now();
    woke = true;
  });
  while (!woke) clock.advance(100ms);
  poller.join();
  // At least, not exactly: the clock may move between the poller's readings and the sleep itself.
  EXPECT_GE(after - before, 5s);
  const auto t = clock.now();
  clock.sleep_blocking(0s);  // nothing to wait for: returns at once
  EXPECT_EQ(clock.now(), t);
}

TEST(SystemClock, SleepsOnTheRealClock) {
  Runtime rt({.worker_threads = 1});
  auto before = system_clock().now();
  auto r = block_on(rt, sleep(system_clock(), 2ms));
  EXPECT_TRUE(r);
  EXPECT_GE(system_clock().now() - before, 2ms);
  EXPECT_GT(system_clock().wall_ms(), 1'600'000'000'000);
}

TEST(SystemClock, ACancelledTimerWaitReturnsFalseWithoutThrowing) {
  Runtime rt({.worker_threads = 1});
  auto r = block_on(rt, []() -> Awaitable<std::pair<bool, bool>> {
    // Empty until the wait returns. An empty optional does not equal false, so a wait that threw
    // fails the check below just as one that returned true does.
    std::optional<bool> reached;
    // reached goes in as a parameter because a coroutine keeps its parameters in its own frame,
    // whereas captures stay in the lambda object.
    auto lost = co_await testing::lose_race([](std::optional<bool>& out) -> Awaitable<void> {
      out = co_await system_clock().wait_until(system_clock().now() + 1h);
    }(reached));
    const bool now_reached = co_await system_clock().wait_until(system_clock().now());
    co_return std::pair{lost == nullptr && reached == false, now_reached};
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first) << "the cancelled wait threw or said its deadline came";
  EXPECT_TRUE(r->second) << "a deadline already due was not reached";
}

TEST(SystemClock, WithTimeoutOnTheRealClockPassesAFastValue) {
  Runtime rt({.worker_threads = 2});
  // The value has to come back at once; a with_timeout that waited for its timer to run out would
  // hold the test for an hour.
  auto r = block_on(rt, with_timeout(system_clock(), 1h, []() -> Awaitable<int> { co_return 4; }()));
  EXPECT_EQ(r, Result<int>(4));
}

}  // namespace
}  // namespace tessarin::rt
