/*
 * Runs broadcast channels through subscription, lag, closing and the two system-event broadcasts.
 * A receive yields a variant: a message, Lagged with the number missed, or Closed. The simulated
 * tests step everything on one runtime by hand, reading either with drain, which takes what is
 * ready, or with coroutines that loop on recv. The stress test repeats the ordering check with
 * real worker threads.
 */
#include "base/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include "base/runtime/system_events.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using Broadcasts = test::SimulatedRuntime;

// Never waits: an empty try_recv ends the loop. Closed is kept as the last element and also ends
// it, so a test can compare the whole sequence.
template <class T>
std::vector<BroadcastItem<T>> drain(BroadcastReceiver<T>& rx) {
  std::vector<BroadcastItem<T>> out;
  while (auto item = rx.try_recv()) {
    bool closed = std::holds_alternative<Closed>(*item);
    out.push_back(std::move(*item));
    if (closed) break;
  }
  return out;
}

TEST_F(Broadcasts, EveryReceiverSeesEveryMessageSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(drain(early), (std::vector<BroadcastItem<int>>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<BroadcastItem<int>>{2}));
}

TEST_F(Broadcasts, AReceiverThatFallsBehindIsToldHowManyItMissedAndContinuesFromTheOldestKept) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  // With room for 4, the ten sends leave 6 to 9 in place and 0 to 5 are gone, hence Lagged{6}. The
  // lag notice takes no slot: all four kept values follow it.
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), (std::vector<BroadcastItem<int>>{Lagged{6}, 6, 7, 8, 9}));
  // The lag is reported once; having caught up, the receiver gets 10 with no second notice.
  tx.send(10);
  EXPECT_EQ(drain(rx), (std::vector<BroadcastItem<int>>{10}));
}

TEST_F(Broadcasts, WaitingReceiversWakeAndSeeClosedAfterTheKeptMessages) {
  auto tx = std::make_unique<BroadcastSender<std::string>>(4);
  auto a = tx->subscribe();
  auto b = a;  // a copy reads on its own
  // Holds the receiver by reference, so a and b must outlive the tasks. Anything other than text
  // ends the loop, so a Lagged would show up as a short list.
  auto reader = [this](BroadcastReceiver<std::string>& rx) {
    return start([&rx]() -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      for (;;) {
        auto item = co_await rx.recv();
        if (auto* text = std::get_if<std::string>(&item)) got.push_back(*text);
        else co_return got;
      }
    });
  };
  auto ta = reader(a);
  auto tb = reader(b);
  tx->send("x");
  tx->send("y");
  tx.reset();
  auto expected = Result<std::vector<std::string>>(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(finish(ta), expected);
  EXPECT_EQ(finish(tb), expected);
}

constexpr std::size_t message_count = 5000;

TEST(BroadcastStress, ManyReceiversOnManyThreadsSeeEverythingInOrder) {
  Runtime rt({.worker_threads = 8});
  auto ok = block_on(rt, []() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto tx = std::make_shared<BroadcastSender<int>>(message_count);  // room for all: nobody lags
    std::vector<JoinHandle<bool>> readers;
    // Each subscribe runs in the capture, before the writer is spawned. A reader that subscribed
    // later would miss the first numbers and fail.
    for (int r = 0; r < 6; ++r)
      readers.push_back(spawn(ex, [rx = tx->subscribe()]() mutable -> Awaitable<bool> {
        std::size_t expected = 0;
        for (;;) {
          auto item = co_await rx.recv();
          if (std::holds_alternative<Closed>(item)) co_return expected == message_count;
          if (!std::holds_alternative<int>(item) || std::size_t(std::get<int>(item)) != expected) co_return false;
          ++expected;
        }
      }));
    auto writer = spawn(ex, [tx]() -> Awaitable<void> {
      for (int i = 0; i < int(message_count); ++i) tx->send(i);
      co_return;
    });
    (void)co_await writer.join();
    // Readers stop successfully only on Closed, so the sender has to go before they are joined; in
    // the other order the joins would wait forever.
    tx.reset();
    bool all = true;
    // A reader that ended in an error counts as false, and after the first false the remaining
    // joins are skipped.
    for (auto& r : readers) all = all && (co_await r.join()).value_or(false);
    co_return all;
  }());
  EXPECT_EQ(ok, Result<bool>(true));
}

TEST_F(Broadcasts, SystemEventsReachEverySubscriber) {
  auto resumed_a = subscribe_resumed_from_suspend();
  auto resumed_b = subscribe_resumed_from_suspend();
  auto network = subscribe_network_reachable();
  auto task = start([&]() -> Awaitable<bool> {
    auto item = co_await resumed_a.recv();
    co_return std::holds_alternative<ResumedFromSuspend>(item);
  });
  announce_resumed_from_suspend();
  EXPECT_EQ(finish(task), Result<bool>(true));
  // resumed_a's receive took nothing away from this subscriber.
  EXPECT_TRUE(resumed_b.try_recv().has_value());
  EXPECT_FALSE(network.try_recv().has_value()) << "the other broadcast stays quiet";
  announce_network_reachable();
  auto got = network.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<NetworkReachable>(*got));
}

}  // namespace
}  // namespace tessarin::rt
