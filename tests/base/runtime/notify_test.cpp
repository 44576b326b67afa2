/*
 * Checks two wake-up signals: Notify, which stores at most one permit when nobody waits, and the
 * nudge channel, whose sender reports whether its nudge was accepted. The tests compare the
 * signals sent with the waits that ended and with what try_take finds left.
 */
#include "base/runtime/notify.hpp"

#include <gtest/gtest.h>

#include "base/runtime/nudge.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using Notifies = test::SimulatedRuntime;

TEST_F(Notifies, ANotifyBeforeTheWaitIsNotLostAndManyStoreOne) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  int woken = 0;
  auto task = start([&]() -> Awaitable<void> {
    for (;;) {
      co_await notify.notified();
      ++woken;
    }
  });
  EXPECT_EQ(woken, 1) << "three notifies stored one permit";
  notify.notify_one();
  runtime.run_ready();
  EXPECT_EQ(woken, 2);
  // The loop has no exit of its own and the task refers to this test's locals, so it is aborted
  // and finished before they go.
  task.abort();
  (void)finish(task);
}

TEST_F(Notifies, WaitersAreWokenOneAtATimeInOrder) {
  Notify notify;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(start([&, i]() -> Awaitable<void> {
      co_await notify.notified();
      order.push_back(i);
    }));
  notify.notify_one();
  runtime.run_ready();
  EXPECT_EQ(order, std::vector<int>{0});
  notify.notify_one();
  notify.notify_one();
  runtime.run_ready();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(notify.try_take()) << "handed to waiters, not stored";
}

TEST_F(Notifies, AnAbortedWaiterDoesNotSwallowALaterNotify) {
  Notify notify;
  auto gone = start([&]() -> Awaitable<void> { co_await notify.notified(); });
  gone.abort();
  (void)finish(gone);
  // Nobody is waiting any more, so this notify must be stored as a permit instead of being spent
  // on the aborted waiter.
  notify.notify_one();
  EXPECT_TRUE(notify.try_take());
}

using Nudges = test::SimulatedRuntime;

TEST_F(Nudges, ASecondNudgeWhilePendingIsDropped) {
  auto [tx, rx] = nudge_channel();
  EXPECT_TRUE(tx.nudge());
  EXPECT_FALSE(tx.nudge()) << "one is pending already";
  // A copied sender shares the pending slot with the original, so its nudge is refused too until
  // the receiver takes the first one.
  auto copy = tx;
  EXPECT_FALSE(copy.nudge());
  EXPECT_TRUE(rx.try_take());
  EXPECT_FALSE(rx.try_take());
  EXPECT_TRUE(tx.nudge());
}

TEST_F(Nudges, WorkerWakesPerNudgeAndStopsWhenSendersAreGone) {
  auto nudge = std::make_unique<Nudge>(nudge_channel());
  int wakes = 0;
  auto worker = start([&, rx = std::move(nudge->receiver)]() mutable -> Awaitable<int> {
    while (co_await rx.wait()) ++wakes;
    co_return wakes;
  });
  nudge->sender.nudge();
  nudge->sender.nudge();  // dropped: the worker has not run yet
  runtime.run_ready();
  EXPECT_EQ(wakes, 1);
  nudge->sender.nudge();
  runtime.run_ready();
  EXPECT_EQ(wakes, 2);
  // This destroys the last sender, so wait returns false and the worker's loop ends with two wakes
  // counted.
  nudge.reset();
  EXPECT_EQ(finish(worker), Result<int>(2));
}

}  // namespace
}  // namespace tessarin::rt
