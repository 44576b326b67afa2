/*
 * Tests queues with many senders and one receiver, bounded and unbounded, and oneshots that carry
 * a single value. Tasks are parked on a full or empty queue, then the test acts on the other end
 * and checks how they wake: with room, with a message, or with the news that the other side has
 * gone. Closing from the sending side ends the receiver's loop once the queue is empty, and
 * closing from the receiving side fails the senders. The stress tests check order and counts
 * across threads.
 */
#include "base/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using Channels = test::SimulatedRuntime;

TEST_F(Channels, BoundedSendWaitsWhileFullAndResumesWhenThereIsRoom) {
  auto [tx, rx] = channel<int>(2);
  int sent = 0;
  // The task owns a copy of the sender. With room for 2, messages 0 and 1 go straight in and the
  // send of 2 parks before sent reaches 3.
  auto producer = start([&, tx = tx]() mutable -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      (void)co_await tx.send(i);
      ++sent;
    }
  });
  EXPECT_EQ(sent, 2) << "the third send waits for room";
  // Frees one slot, but the parked send continues only when run_ready gives its task a turn.
  EXPECT_EQ(rx.try_recv(), 0);
  runtime.run_ready();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(Channels, DroppingEverySenderClosesAfterTheQueueIsDrained) {
  auto [tx, rx] = channel<std::string>(4);
  auto second = tx;
  ASSERT_EQ(tx.try_send("a"), TrySend::sent);
  ASSERT_EQ(second.try_send("b"), TrySend::sent);
  tx.reset();
  EXPECT_FALSE(rx.is_closed()) << "one sender is left";
  second.reset();
  auto task = start([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  });
  EXPECT_EQ(finish(task), Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(Channels, LastSenderDroppedWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>(1);
  auto task = start([&]() -> Awaitable<bool> { co_return (co_await rx.recv()).has_value(); });
  EXPECT_FALSE(task.is_finished());
  // The only sender goes while the receive is parked on an empty queue, so recv yields an empty
  // optional and the task returns false.
  tx.reset();
  EXPECT_EQ(finish(task), Result<bool>(false));
}

TEST_F(Channels, SendsFailOnceTheReceiverIsClosedOrGone) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::full);
  // A sender waiting for room learns that the receiver went away.
  auto blocked = start([&, tx = tx]() mutable -> Awaitable<std::string> {
    auto r = co_await tx.send(3);
    co_return r ? "sent" : r.error().message();
  });
  EXPECT_FALSE(blocked.is_finished());
  // Wakes the parked send with an error, while the queued 1 stays where it is.
  rx.close();
  EXPECT_EQ(finish(blocked), Result<std::string>("channel closed"));
  // The queue is still full with 1 at this point, so closed takes precedence over full.
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
  EXPECT_EQ(rx.try_recv(), 1) << "what was queued before the close can still be received";
  EXPECT_TRUE(rx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(Channels, AbortedReceiveTakesNothing) {
  auto [tx, rx] = channel<int>(4);
  // Shared between task and test, so that the receiver outlives the aborted task and can be read
  // again below.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto waiting = start([shared_rx]() -> Awaitable<std::optional<int>> { co_return co_await shared_rx->recv(); });
  waiting.abort();
  auto r = finish(waiting);
  ASSERT_FALSE(r);
  // Sent after the abort has finished. A receive left behind in the channel would swallow the 5
  // and the try_recv below would find nothing.
  ASSERT_EQ(tx.try_send(5), TrySend::sent);
  EXPECT_EQ(shared_rx->try_recv(), 5);
}

TEST_F(Channels, UnboundedNeverWaits) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::sent);
  int n = 0;
  while (rx.try_recv()) ++n;
  EXPECT_EQ(n, 10000);
}

TEST(ChannelStress, ManyProducersOneConsumerOnManyThreads) {
  // Every message arrives exactly once and each producer's messages arrive
  // in the order it sent them, also while senders keep hitting a full queue.
  Runtime rt({.worker_threads = 8});
  constexpr int producer_count = 16;
  constexpr int per_producer = 2000;
  auto result = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Sixteen producers share eight slots, which keeps sends waiting for room.
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < producer_count; ++p)
      producers.push_back(spawn(ex, [p, tx = tx]() mutable -> Awaitable<void> {
        for (int i = 0; i < per_producer; ++i) (void)co_await tx.send({p, i});
      }));
    // Every producer has its own copy. Were this one kept, the channel would never close and the
    // receive loop would never end.
    tx.reset();
    std::map<int, int> next;
    int total = 0;
    bool in_order = true;
    while (auto item = co_await rx.recv()) {
      auto [p, i] = *item;
      // next[p] starts at 0 on first use, so each producer must begin with 0. After {3, 0} the
      // entry is 1, and {3, 2} arriving next would clear in_order.
      in_order = in_order && next[p] == i;
      next[p] = i + 1;
      ++total;
    }
    // Joined only after the queue is drained: producers blocked on a full queue need this consumer
    // to keep reading before they can finish.
    for (auto& h : producers) (void)co_await h.join();
    co_return in_order && total == producer_count * per_producer;
  }());
  EXPECT_EQ(result, Result<bool>(true));
}

using Oneshots = test::SimulatedRuntime;

TEST_F(Oneshots, DeliversOneValue) {
  auto [tx, rx] = oneshot<std::string>();
  auto task = start([&]() -> Awaitable<std::optional<std::string>> { co_return co_await rx.recv(); });
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.send("again")) << "a sender is used up by its send";
  EXPECT_EQ(finish(task), Result<std::optional<std::string>>("reply"));
}

TEST_F(Oneshots, SenderDroppedWithoutValueIsSeenAsClosed) {
  auto [tx, rx] = oneshot<int>();
  auto task = start([&]() -> Awaitable<std::optional<int>> { co_return co_await rx.recv(); });
  { auto dropped = std::move(tx); }
  // A sender that disappears without a value ends the wait with an empty optional, not with an
  // error.
  EXPECT_EQ(finish(task), Result<std::optional<int>>(std::nullopt));
}

TEST_F(Oneshots, SendToADroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneshotStress, RepliesCrossThreads) {
  Runtime rt({.worker_threads = 8});
  auto ok = block_on(rt, []() -> Awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    int received = 0;
    for (int i = 0; i < 2000; ++i) {
      auto [tx, rx] = oneshot<int>();
      // The replier owns the sender. When i is a multiple of 3 it sends nothing, and the receive
      // ends because the sender is dropped.
      auto replier = spawn(ex, [i, tx = std::move(tx)]() mutable -> Awaitable<void> {
        if (i % 3 != 0) tx.send(i);
        co_return;
      });
      if (co_await rx.recv()) ++received;
      (void)co_await replier.join();
    }
    co_return received;
  }());
  // From 0 to 1999 there are 667 multiples of 3 (0, 3, up to 1998), which leaves 1333 replies.
  EXPECT_EQ(ok, Result<int>(2000 - 667));
}

}  // namespace
}  // namespace tessarin::rt
