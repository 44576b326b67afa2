/*
 * Exercises a reader/writer lock whose waiters are suspended coroutines. The RwLocks tests step a
 * simulated runtime by hand: a guard is taken or dropped, run_ready() lets the tasks that were
 * woken go on, and the log or flags show who got in. The stress tests put the same lock under
 * eight worker threads, where hand-overs and aborts really race. Many tests end with a
 * try_write(), which succeeds only if no guard or abandoned waiter still holds the lock.
 */
#include "base/runtime/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support.hpp"

namespace tessarin::rt {
namespace {

using RwLocks = test::SimulatedRuntime;

TEST_F(RwLocks, ReadersShareAndAWriterWaitsForEveryOne) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  bool wrote = false;
  auto writer = start([&]() -> Awaitable<void> {
    auto g = co_await lock.write();
    wrote = true;
  });
  // Dropping the guard releases its share; run_ready() then gives the writer the chance to enter
  // wrongly before the flag is checked.
  r1.reset();
  runtime.run_ready();
  EXPECT_FALSE(wrote) << "one reader still holds it";
  r2.reset();
  ASSERT_TRUE(finish(writer));
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(lock.try_write()) << "free again after the writer";
}

TEST_F(RwLocks, WaitersAreServedInTheOrderTheyAsked) {
  // Readers that ask after a queued writer wait behind it; a writer's release
  // lets in the run of readers at the front and stops at the next writer.
  AsyncRwLock lock;
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  std::vector<std::string> log;
  // Guards are moved out of the tasks into these holders, so the lock stays held after a task ends
  // and the test decides when each release happens. They are declared after the lock and so are
  // destroyed before it.
  std::vector<ReadGuard> held_reads;
  std::optional<WriteGuard> held_write;
  std::vector<JoinHandle<void>> tasks;
  auto reader = [&](std::string name) {
    tasks.push_back(start([&, name]() -> Awaitable<void> {
      auto g = co_await lock.read();
      log.push_back(name);
      held_reads.push_back(std::move(g));
    }));
  };
  auto writer = [&](std::string name) {
    tasks.push_back(start([&, name]() -> Awaitable<void> {
      auto g = co_await lock.write();
      log.push_back(name);
      held_write.emplace(std::move(g));
    }));
  };
  // The queue becomes w1, r1, r2, w2, r3 behind the read guard already held. The checks below run
  // without run_ready(), so they rely on each task having reached its wait by the time start()
  // returns.
  writer("w1");
  reader("r1");
  reader("r2");
  writer("w2");
  reader("r3");
  EXPECT_TRUE(log.empty()) << "nobody jumps the queued writer";
  EXPECT_FALSE(lock.try_read()) << "try_read does not barge past a queued writer either";

  first.reset();
  runtime.run_ready();
  EXPECT_EQ(log, std::vector<std::string>{"w1"});
  // Lets in r1 and r2 together; r3 stays out although it is a reader too, because w2 asked before
  // it.
  held_write.reset();
  runtime.run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2"}));
  // Drops both read guards at once, as w2 needs the last of them gone.
  held_reads.clear();
  runtime.run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
  held_write.reset();
  runtime.run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2", "r3"}));
  held_reads.clear();
  for (auto& t : tasks) EXPECT_TRUE(finish(t));
  EXPECT_TRUE(lock.try_write());
}

TEST_F(RwLocks, AnAbortedWriterLetsTheReadersBehindItIn) {
  AsyncRwLock lock;
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  bool wrote = false;
  bool read = false;
  auto writer = start([&]() -> Awaitable<void> {
    auto g = co_await lock.write();
    wrote = true;
  });
  auto reader = start([&]() -> Awaitable<void> {
    auto g = co_await lock.read();
    read = true;
  });
  // The lock is only read-held, so what keeps this reader out is the writer queued ahead of it.
  EXPECT_FALSE(read);
  writer.abort();
  runtime.run_ready();
  EXPECT_TRUE(writer.is_finished());
  // The first read guard is still held here, so the reader must get in by sharing, not through a
  // release.
  ASSERT_TRUE(finish(reader)) << "the reader was only held up by the aborted writer";
  EXPECT_TRUE(read);
  EXPECT_FALSE(wrote);
  held.reset();
  EXPECT_TRUE(lock.try_write()) << "the aborted writer took nothing";
}

TEST_F(RwLocks, AnAbortedReaderTakesNothing) {
  AsyncRwLock lock;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  auto reader = start([&]() -> Awaitable<void> { auto g = co_await lock.read(); });
  bool wrote = false;
  auto writer = start([&]() -> Awaitable<void> {
    auto g = co_await lock.write();
    wrote = true;
  });
  // The aborted reader is at the front of the queue, so the release below must pass it over and
  // reach the writer.
  reader.abort();
  runtime.run_ready();
  EXPECT_TRUE(reader.is_finished());
  held.reset();
  ASSERT_TRUE(finish(writer));
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(lock.try_write());
}

TEST_F(RwLocks, GuardsReleaseEarlyAndOnMoveAssignment) {
  AsyncRwLock a;
  AsyncRwLock b;
  auto ra = a.try_read();
  auto rb = b.try_read();
  ASSERT_TRUE(ra && rb);
  *ra = std::move(*rb);  // releases a, now holds b
  // The guard from each try call is a temporary that ends with its statement, so a successful
  // check leaves the lock as it was.
  EXPECT_TRUE(a.try_write().has_value());
  EXPECT_FALSE(b.try_write().has_value());
  ra->unlock();
  EXPECT_FALSE(ra->owns_lock());

  auto wa = a.try_write();
  auto wb = b.try_write();
  // Getting wb also shows that the moved-from rb kept no share of b.
  ASSERT_TRUE(wa && wb);
  *wa = std::move(*wb);
  EXPECT_TRUE(a.try_read().has_value());
  EXPECT_FALSE(b.try_read().has_value());
  wa->unlock();
  EXPECT_TRUE(b.try_read().has_value());
}

TEST(RwLockStress, WritersAreAloneAndReadersNeverMeetAWriter) {
  Runtime rt({.worker_threads = 8});
  auto ok = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lock = std::make_shared<AsyncRwLock>();
    auto readers = std::make_shared<std::atomic<int>>(0);
    auto writers = std::make_shared<std::atomic<int>>(0);
    auto broken = std::make_shared<std::atomic<bool>>(false);
    // Deliberately not atomic: the lock alone has to keep its updates apart.
    auto counter = std::make_shared<long>(0);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 32; ++t)
      tasks.push_back(spawn(ex, [=]() -> Awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          // Over 200 consecutive values of i this holds 50 times for each task, so 32 tasks make
          // 1600 writes, the 32 * 200 / 4 expected at the end.
          if ((t + i) % 4 == 0) {
            auto g = co_await lock->write();
            if (writers->fetch_add(1) != 0 || readers->load() != 0) *broken = true;
            long seen = *counter;
            // Suspends between reading and writing the counter with the guard held, so a second
            // writer let in here would cause a lost update.
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            *counter = seen + 1;
            writers->fetch_sub(1);
          } else {
            auto g = co_await lock->read();
            readers->fetch_add(1);
            if (writers->load() != 0) *broken = true;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            readers->fetch_sub(1);
          }
        }
      }));
    for (auto& t : tasks) (void)co_await t.join();
    co_return !*broken && *counter == 32 * 200 / 4;
  }());
  EXPECT_EQ(ok, Result<bool>(true));
}

TEST(RwLockStress, AbortsRacingHandOversNeverLoseTheLock) {
  Runtime rt({.worker_threads = 8});
  auto free_at_end = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lock = std::make_shared<AsyncRwLock>();
    for (int round = 0; round < 300; ++round) {
      std::vector<JoinHandle<void>> tasks;
      for (int t = 0; t < 8; ++t)
        tasks.push_back(spawn(ex, [lock, t]() -> Awaitable<void> {
          if (t % 3 == 0) {
            auto g = co_await lock->write();
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          } else {
            auto g = co_await lock->read();
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          }
        }));
      // Aborts tasks 0, 2, 4 and 6, of which 0 and 6 are writers, while the others run on. An
      // abort may find its task waiting, being handed the lock or already holding it.
      for (std::size_t t = 0; t < tasks.size(); t += 2) tasks[t].abort();
      for (auto& t : tasks) (void)co_await t.join();
    }
    // The same lock serves all 300 rounds, so a hold leaked in any of them would still block this.
    co_return lock->try_write().has_value();
  }());
  EXPECT_EQ(free_at_end, Result<bool>(true));
}

}  // namespace
}  // namespace tessarin::rt
