/*
 * Checks the hand-over order and exclusivity of AsyncMutex and the write-once rule of OnceCell.
 * The simulated queue tests hold the lock in the test body, let tasks line up behind it, then
 * release it and run them, so the order is predictable. The stress tests use real threads: tasks
 * suspend while they hold the lock, are aborted around a hand-over, or set one cell at the same
 * time.
 */
#include "base/runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/runtime/once_cell.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using Mutexes = test::SimulatedRuntime;

TEST_F(Mutexes, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(start([&, i]() -> Awaitable<void> {
      // The guard lives until the task's body ends, so a task records its number while it holds
      // the lock and then passes the lock on.
      auto guard = co_await mutex.lock();
      order.push_back(i);
    }));
  EXPECT_TRUE(order.empty());
  held.reset();
  // No barging: while the queue is being handed the lock, try_lock fails.
  EXPECT_FALSE(mutex.try_lock());
  runtime.run_ready();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last waiter";
}

TEST_F(Mutexes, AnAbortedWaiterLeavesTheQueueWithoutTakingTheLock) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::vector<int> order;
  auto a = start([&]() -> Awaitable<void> {
    auto g = co_await mutex.lock();
    order.push_back(1);
  });
  auto b = start([&]() -> Awaitable<void> {
    auto g = co_await mutex.lock();
    order.push_back(2);
  });
  // The first in the queue is aborted while the test still holds the lock, so its place must be
  // gone before the release.
  a.abort();
  runtime.run_ready();
  EXPECT_TRUE(a.is_finished());
  // This release has to reach b. Handing the lock to the aborted waiter would leave b waiting and
  // the mutex locked.
  held.reset();
  ASSERT_TRUE(finish(b));
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_TRUE(mutex.try_lock());
}

// Assigning to a guard that already holds a lock must release that lock first. Afterwards a is
// free, and b is still locked but owned through ga, so ga->unlock() frees b.
TEST_F(Mutexes, GuardUnlocksEarlyAndOnMoveAssignment) {
  AsyncMutex a;
  AsyncMutex b;
  auto ga = a.try_lock();
  auto gb = b.try_lock();
  ASSERT_TRUE(ga && gb);
  *ga = std::move(*gb);  // releases a, now holds b
  EXPECT_TRUE(a.try_lock().has_value());
  EXPECT_FALSE(b.try_lock().has_value());
  ga->unlock();
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(b.try_lock().has_value());
}

TEST(MutexStress, NoTwoTasksAreEverInsideTogether) {
  Runtime rt({.worker_threads = 8});
  auto ok = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The tasks capture these shared pointers by value, so the state lives as long as the last
    // task that uses it.
    auto mutex = std::make_shared<AsyncMutex>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlap = std::make_shared<std::atomic<bool>>(false);
    auto counter = std::make_shared<long>(0);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 32; ++t)
      tasks.push_back(spawn(ex, [=]() -> Awaitable<void> {
        for (int i = 0; i < 300; ++i) {
          auto guard = co_await mutex->lock();
          if (inside->fetch_add(1) != 0) *overlap = true;
          // The counter is a plain long, read before the suspension and written after it. Two
          // tasks inside together would both write the same next number, and the total would fall
          // short of 32 * 300 = 9600.
          long seen = *counter;
          // This suspends the task with the lock held, and it may resume on another worker, so
          // ownership must follow the guard and not the thread.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          *counter = seen + 1;
          inside->fetch_sub(1);
        }
      }));
    for (auto& t : tasks) (void)co_await t.join();
    co_return !*overlap && *counter == 32 * 300;
  }());
  EXPECT_EQ(ok, Result<bool>(true));
}

TEST(MutexStress, AbortsRacingHandOversNeverLoseTheLock) {
  // Waiters are aborted while the lock is being handed to them; a hand-over
  // to a waiter that is going away must not leave the mutex locked for good.
  Runtime rt({.worker_threads = 8});
  auto free_at_end = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>();
    for (int round = 0; round < 300; ++round) {
      std::vector<JoinHandle<void>> tasks;
      for (int t = 0; t < 6; ++t)
        tasks.push_back(spawn(ex, [mutex]() -> Awaitable<void> {
          auto guard = co_await mutex->lock();
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }));
      // Tasks 0, 2 and 4 of the six are aborted, at whatever point they have reached; 1, 3 and 5
      // still need their turn, or the joins below would not end.
      for (std::size_t t = 0; t < tasks.size(); t += 2) tasks[t].abort();
      for (auto& t : tasks) (void)co_await t.join();
    }
    // The tasks of all rounds have been joined, so nobody can rightly hold the lock here.
    co_return mutex->try_lock().has_value();
  }());
  EXPECT_EQ(free_at_end, Result<bool>(true));
}

using OnceCells = test::SimulatedRuntime;

TEST_F(OnceCells, TheFirstValueWinsAndEmptyMeansNotYet) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto waiter = start([&]() -> Awaitable<std::string> { co_return co_await cell.wait(); });
  EXPECT_FALSE(waiter.is_finished());
  EXPECT_TRUE(cell.set("first"));
  // A set that comes too late returns false and leaves the stored value alone, so the waiter gets
  // "first" as well.
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(finish(waiter), Result<std::string>("first"));
}

TEST(OnceCellStress, ExactlyOneOfManyConcurrentSettersWins) {
  for (int round = 0; round < 20; ++round) {
    OnceCell<int> cell;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        if (cell.set(t)) ++winners;
      });
    // The threads use the cell and the counter by reference, so they must end before this round's
    // locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners, 1);
    ASSERT_NE(cell.get(), nullptr);
  }
}

}  // namespace
}  // namespace tessarin::rt
