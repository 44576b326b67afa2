/*
 * Exercises a channel that holds only its latest value: senders write a new revision, and a
 * receiver remembers the last revision it saw, so next() waits for a newer one and can skip those
 * between. The tests on the simulated runtime drive it by hand, which fixes when a reader wakes.
 * The stress test uses real worker threads, where it checks only that values never go back and
 * that the last one arrives.
 */
#include "base/runtime/watch.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessarin::rt {
namespace {

using Watches = test::SimulatedRuntime;

TEST_F(Watches, WritesBetweenReadsCoalesceIntoTheLatest) {
  WatchSender<int> state(0);
  auto reader = state.subscribe();
  std::vector<int> seen;
  auto task = start([&]() -> Awaitable<void> {
    for (int i = 0; i < 2; ++i) seen.push_back((co_await reader.next()).value());
  });
  // The runtime is not driven between these sends, so the reader cannot take 1 or 2 on its own.
  state.send(1);
  state.send(2);
  state.send(3);
  runtime.run_ready();
  EXPECT_EQ(seen, std::vector<int>{3}) << "three writes, one wake, the latest value";
  EXPECT_FALSE(task.is_finished()) << "waits for a revision newer than 3's";
  state.send(4);
  ASSERT_TRUE(finish(task));
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST_F(Watches, ANewReceiverHasSeenTheCurrentRevision) {
  WatchSender<std::string> state("a");
  state.send("b");
  auto reader = state.subscribe();
  EXPECT_FALSE(reader.has_changed());
  EXPECT_EQ(reader.get(), "b");
  // The initial "a" is revision 0 and the send of "b" made revision 1.
  EXPECT_EQ(reader.seen_revision(), 1u);
  state.modify([](std::string& v) { v += "c"; });
  EXPECT_TRUE(reader.has_changed());
  auto copy = reader;  // copies keep their own position
  // get() marks the value as seen, but only for the receiver it is called on.
  EXPECT_EQ(copy.get(), "bc");
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(reader.has_changed());
}

TEST_F(Watches, ClosesWhenTheLastSenderIsGone) {
  auto state = std::make_unique<WatchSender<int>>(0);
  auto reader = state->subscribe();
  auto task = start([&]() -> Awaitable<std::optional<int>> { co_return co_await reader.next(); });
  // A copied sender keeps the channel open after the first one is destroyed.
  auto second = std::make_unique<WatchSender<int>>(*state);
  state.reset();
  runtime.run_ready();
  EXPECT_FALSE(task.is_finished());
  second->send(8);
  second.reset();
  EXPECT_EQ(finish(task), Result<std::optional<int>>(8)) << "the last write is still delivered";
  EXPECT_TRUE(reader.is_closed());
  auto after = start([&]() -> Awaitable<std::optional<int>> { co_return co_await reader.next(); });
  EXPECT_EQ(finish(after), Result<std::optional<int>>(std::nullopt));
}

TEST(WatchStress, ReaderSeesNonDecreasingValuesEndingWithTheLast) {
  Runtime rt({.worker_threads = 8});
  constexpr int write_count = 20000;
  auto ok = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<WatchSender<int>>(0);
    std::vector<JoinHandle<bool>> readers;
    for (int r = 0; r < 4; ++r)
      readers.push_back(spawn(ex, [reader = state->subscribe()]() mutable -> Awaitable<bool> {
        int last = 0;
        while (auto v = co_await reader.next()) {
          if (*v < last) co_return false;
          last = *v;
        }
        co_return last == write_count;
      }));
    auto writer = spawn(ex, [state]() mutable -> Awaitable<void> {
      for (int i = 1; i <= write_count; ++i) state->send(i);
      co_return;
    });
    (void)co_await writer.join();
    // The readers' loops end only when next() gives no value, so the sender has to go before they
    // are joined.
    state.reset();
    bool all = true;
    for (auto& r : readers) all = all && (co_await r.join()).value_or(false);
    co_return all;
  }());
  EXPECT_EQ(ok, Result<bool>(true));
}

}  // namespace
}  // namespace tessarin::rt
