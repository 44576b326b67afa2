// Dropping tasks parked in the toolkit's primitives when their runtime goes,
// while their frames' destructors and other threads wake waiters of the
// same primitives. A fault here shows as a hang (a lock taken twice, or two
// locks taken in opposite orders) or as a sanitizer report.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using testing::CountOnDestroy;

// A task parked on a receive, and a task holding that channel's only sender
// parked elsewhere. Whichever is dropped first, dropping the sender's frame
// closes the channel and wakes the receiver after the runtime stopped: that
// wake must drop the receiver's task too, outside the channel's lock (its
// frame releases the receiver, which takes that lock).
class DropOrder : public ::testing::TestWithParam<bool> {};

TEST_P(DropOrder, TaskWokenByADroppedFrameIsDroppedOutsideTheWakingLock) {
  const bool receiver_parks_first = GetParam();
  auto dropped = std::make_shared<std::atomic<int>>(0);
  Notify never;
  {
    Runtime rt({.worker_threads = 0, .blocking_threads = 1});
    auto ex = rt.executor();
    auto ch = channel<int>(1);
    auto park_receiver = [&] {
      return spawn(ex, [g = CountOnDestroy{dropped}, rx = std::move(ch.receiver)]() mutable -> Awaitable<void> {
        (void)co_await rx.recv();
      });
    };
    auto park_sender = [&] {
      return spawn(ex, [&never, g = CountOnDestroy{dropped}, tx = std::move(ch.sender)]() -> Awaitable<void> {
        co_await never.notified();
      });
    };
    std::vector<JoinHandle<void>> tasks;
    tasks.push_back(receiver_parks_first ? park_receiver() : park_sender());
    rt.run_ready();
    tasks.push_back(receiver_parks_first ? park_sender() : park_receiver());
    rt.run_ready();
    ASSERT_EQ(*dropped, 0);
    rt.shutdown();
    EXPECT_EQ(*dropped, 2);
    for (auto& t : tasks) EXPECT_FALSE(t.is_finished());
  }
  EXPECT_EQ(*dropped, 2);
}

INSTANTIATE_TEST_SUITE_P(EitherFirst, DropOrder, ::testing::Bool());

// A plain thread keeps sending to parked tasks while their runtime shuts
// down: its wakes land after the runtime's executors stopped taking work,
// and race the runtime dropping the same waiters. Without workers every task
// stays parked until woken, so the shutdown meets many of them.
class WakesDuringShutdown : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WakesDuringShutdown, EveryTaskIsDroppedOnceAndNothingHangs) {
  constexpr int round_count = 100;
  constexpr int task_count = 64;
  for (int round = 0; round < round_count; ++round) {
    auto dropped = std::make_shared<std::atomic<int>>(0);
    std::vector<Sender<int>> senders;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    {
      Runtime rt({.worker_threads = GetParam(), .blocking_threads = 1});
      for (int i = 0; i < task_count; ++i) {
        auto ch = unbounded_channel<int>();
        senders.push_back(std::move(ch.sender));
        (void)spawn(rt.executor(),
                    [g = CountOnDestroy{dropped}, rx = std::move(ch.receiver)]() mutable -> Awaitable<void> {
                      while (co_await rx.recv()) {
                      }
                    });
      }
      if (GetParam() == 0) rt.run_ready();
      std::thread waker([&] {
        // One send at a time, so that the wakes keep coming through all of
        // the shutdown.
        while (!stop)
          for (auto& s : senders) {
            (void)s.try_send(1);
            ++sent;
            std::this_thread::yield();
          }
      });
      while (sent < task_count / 4) std::this_thread::yield();
      rt.shutdown();
      stop = true;
      waker.join();
    }
    ASSERT_EQ(*dropped, task_count) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, WakesDuringShutdown, ::testing::Values(0, 4));

}  // namespace
}  // namespace tessarin::rt
