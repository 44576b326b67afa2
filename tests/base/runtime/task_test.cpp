/*
 * Exercises tasks from spawn to end: how a join hands over a value, an abort or an escaped
 * exception, and what becomes of tasks when their runtime shuts down or stops. Tests on the
 * simulated runtime step the tasks by hand with run_ready and take the outcome with finish. The
 * Runtime tests build real runtimes, all but one with worker threads, and block_on waits there for
 * a whole coroutine. The Trackers tests follow groups of tasks through a TaskTracker, which counts
 * them, waits for them and aborts them together.
 */
#include "base/runtime/task.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/panic.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/task_tracker.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using namespace std::chrono_literals;
using Tasks = test::SimulatedRuntime;

TEST_F(Tasks, JoinGivesTheValueAndVoidTasksJoinToo) {
  auto value = start([]() -> Awaitable<int> { co_return 7; });
  auto nothing = start([]() -> Awaitable<void> { co_return; });
  EXPECT_EQ(finish(value), Result<int>(7));
  EXPECT_TRUE(finish(nothing).has_value());
}

// A task's executor is a concrete strand; a new strand made from it is
// another one on the same context; a plain context executor is no strand,
// but both lead to the context's own executor.
TEST_F(Tasks, EveryTaskRunsOnAConcreteStrand) {
  auto h = start([]() -> Awaitable<bool> {
    const auto ex = co_await boost::asio::this_coro::executor;
    const Strand mine = strand_of(ex);
    const Strand other = new_strand(ex);
    // Both strands share one context, yet only the task's own strand counts as running here. That
    // shows the new strand is a separate queue and not another handle to the same one.
    co_return mine.running_in_this_thread() && !other.running_in_this_thread() && mine != other &&
        &mine.context() == &other.context() && io_executor_of(ex) == mine.get_inner_executor();
  });
  EXPECT_EQ(finish(h), true);
  // An executor that is not a strand is refused with an exception, so callers must pass a task's
  // executor or make a strand with new_strand first.
  EXPECT_THROW((void)strand_of(ex), std::logic_error);
  EXPECT_EQ(&io_executor_of(ex).context(), &strand_of(new_strand(ex)).context());
  EXPECT_FALSE(new_strand(ex).running_in_this_thread());
}

TEST_F(Tasks, ResultIsHandedOutOnce) {
  auto task = start([]() -> Awaitable<int> { co_return 1; });
  ASSERT_TRUE(finish(task));
  // The first finish took the result out of the handle, so a second one gets an error instead of
  // the value again or an endless wait.
  auto again = finish(task);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "task result already taken");
}

TEST_F(Tasks, LambdaCapturesOutliveTheSpawningScope) {
  JoinHandle<std::string> task;
  {
    std::string text = "kept alive";
    // A lambda coroutine reads its captures through the lambda object, which is not part of the
    // coroutine's frame. Whoever starts the task must therefore keep the lambda itself alive until
    // the task ends.
    task = start([text]() -> Awaitable<std::string> { co_return text; });
  }
  EXPECT_EQ(finish(task), Result<std::string>("kept alive"));
}

TEST_F(Tasks, AbortCutsAPendingReceiveShortAndTheJoinSaysAborted) {
  // The sender stays in scope for the whole test, so the receive cannot end by the channel closing
  // and only the abort can cut it short.
  auto [tx, rx] = channel<int>(4);
  bool after_recv = false;
  auto task = start([&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    co_await rx.recv();
    after_recv = true;
  });
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "task aborted");
  EXPECT_TRUE(is_cancelled(result.error()));
  EXPECT_FALSE(after_recv);
  // The aborted receive took nothing: the channel is closed now (the
  // receiver went with the task) and the sender sees it.
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(Tasks, AbortBeforeTheTaskRunsEndsItAtItsFirstWait) {
  auto [tx, rx] = channel<int>(1);
  // Uses spawn and no run_ready, so the body has not been run by the test when the abort arrives.
  // The abort must be remembered until the task first waits.
  auto task = spawn(ex, [rx = std::move(rx)]() mutable -> Awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  task.abort();
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error()));
}

TEST_F(Tasks, AbortAfterTheEndChangesNothing) {
  auto task = start([]() -> Awaitable<int> { co_return 3; });
  runtime.run_ready();
  ASSERT_TRUE(task.is_finished());
  // The value 3 is already stored, and a late abort must not replace it with a cancellation error.
  task.abort();
  runtime.run_ready();
  EXPECT_EQ(finish(task), Result<int>(3));
}

TEST_F(Tasks, AbortedTaskThatCatchesTheAbortStillCannotWaitAgain) {
  auto [tx, rx] = channel<int>(1);
  int waits_survived = 0;
  auto task = start([&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      try {
        co_await rx.recv();
      } catch (const boost::system::system_error&) {
      }
      // Counts waits that ended, whether by return or by exception. An aborted task is not killed:
      // it can swallow the error and go on, but each further wait fails without suspending.
      ++waits_survived;
    }
  });
  task.abort();
  auto result = finish(task);
  // The first wait is cut short and swallowed; the second throws at once.
  EXPECT_EQ(waits_survived, 3);
  // The task caught every error and reached its end, so the join reports success although it was
  // aborted.
  EXPECT_TRUE(result.has_value());
}

TEST_F(Tasks, EscapingExceptionIsLoggedAsPanicAndReachesTheJoiner) {
  ::testing::internal::CaptureStderr();
  auto task = spawn(ex, []() -> Awaitable<int> {
    throw std::runtime_error("boom in task");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would come out of
    // the plain call that creates the task's awaitable.
    co_return 0;
  });
  auto result = finish(task);
  // The capture is ended before the first ASSERT, because a failing ASSERT returns from the test
  // and would leave stderr captured.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "task panicked");
  // The join's message is the general one; the text of the exception travels as its single cause.
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_EQ(result.error().causes()[0], "boom in task");
  EXPECT_NE(log.find("application panic"), std::string::npos) << log;
  EXPECT_NE(log.find("tessarin_app"), std::string::npos) << log;
  EXPECT_NE(log.find("panicked at"), std::string::npos) << log;
  // The logged location must lie in this test's source, so that a reader of the log is led to the
  // task and not to the runtime's internals.
  EXPECT_NE(log.find("task_test.cpp"), std::string::npos) << log;
  EXPECT_NE(log.find("boom in task"), std::string::npos) << log;
}

TEST(PanicReport, TextPayloadFollowsTheLocationAfterAColonAndLineFeed) {
  // The same location goes into the report and into the expected text, so the test does not depend
  // on where this code stands in the file.
  auto where = std::source_location::current();
  auto report = describe_panic(std::make_exception_ptr(std::logic_error("bad state")), where);
  EXPECT_EQ(report.panic, fmt::format("panicked at {}:{}:{}:\nbad state", where.file_name(), where.line(),
                                      where.column()));
  EXPECT_FALSE(report.backtrace.empty());
}

TEST(PanicReport, NonTextPayloadEndsAfterTheLocation) {
  auto where = std::source_location::current();
  // An int carries no message, so the report stops after the column, without the colon and line
  // feed that would introduce one.
  auto report = describe_panic(std::make_exception_ptr(42), where);
  EXPECT_EQ(report.panic,
            fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column()));
}

TEST(Runtime, TasksSpawnedFromATaskRunInParallel) {
  // Two tasks that each block until both are running: this only finishes
  // when they run on different threads at the same time (a task spawned from
  // a task must not be serialised with its parent's strand).
  Runtime rt({.worker_threads = 4});
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&]() -> bool {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // If the tasks ran one after the other, the first would wait with arrived at 1 until the 20
    // seconds are over and return false. The limit turns a would-be hang into a failed check.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; });
  };
  auto result = block_on(rt, [&]() -> Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = spawn(ex, [&]() -> Awaitable<bool> { co_return meet(); });
    auto b = spawn(ex, [&]() -> Awaitable<bool> { co_return meet(); });
    // Both tasks are spawned before the first join. Joining a before b exists would keep the two
    // from ever meeting.
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra.value_or(false) && rb.value_or(false);
  }());
  EXPECT_EQ(result, Result<bool>(true));
}

TEST(Runtime, ShutdownDropsPendingTasksWithoutRunningThem) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  bool ran = false;
  struct SetOnDestroy {
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetOnDestroy() {
      if (flag) *flag = true;
    }
  };
  {
    // With no workers, and no run_ready call, nothing runs the spawned task, so it is still
    // pending at the shutdown.
    Runtime rt({.worker_threads = 0});
    auto task = spawn(rt.executor(), [&, guard = SetOnDestroy{dropped}]() -> Awaitable<void> {
      ran = true;
      co_return;
    });
    rt.shutdown();
    EXPECT_TRUE(*dropped);
    // A dropped task produced no result, so its handle does not report it as finished.
    EXPECT_FALSE(task.is_finished());
  }
  EXPECT_FALSE(ran);
}

TEST(Runtime, ShutdownAlsoDropsTasksParkedInPrimitives) {
  // Tasks waiting in a channel (whose receiver lives in the task's own
  // frame), a Notify, a held mutex and a sleep: none is in Asio's queues,
  // and each must still be dropped, its frame destroyed, when the runtime
  // shuts down.
  using testing::CountOnDestroy;
  auto dropped = std::make_shared<std::atomic<int>>(0);
  Notify notify;
  AsyncMutex mutex;
  // Keeps the mutex locked for the whole test, so the task that asks for it has to park.
  auto held = mutex.try_lock();
  // Declared before the runtime's scope, like the notify and the mutex, because the parked tasks
  // refer to all three until the shutdown has dropped them.
  SimClock clock;
  {
    Runtime rt({.worker_threads = 2});
    auto ex = rt.executor();
    auto [tx, rx] = channel<int>(1);
    std::vector<JoinHandle<void>> tasks;
    tasks.push_back(spawn(ex, [g = CountOnDestroy{dropped}, rx = std::move(rx)]() mutable -> Awaitable<void> {
      (void)co_await rx.recv();
    }));
    tasks.push_back(spawn(ex, [&, g = CountOnDestroy{dropped}]() -> Awaitable<void> { co_await notify.notified(); }));
    tasks.push_back(spawn(ex, [&, g = CountOnDestroy{dropped}]() -> Awaitable<void> {
      auto guard = co_await mutex.lock();
    }));
    // The timer this sleep registers is what the loop below watches for, so the shutdown does not
    // start before the sleep is on the clock.
    tasks.push_back(spawn(ex, [&, g = CountOnDestroy{dropped}]() -> Awaitable<void> { co_await sleep(clock, 1h); }));
    while (clock.pending_timers() == 0) std::this_thread::yield();
    rt.shutdown();
    EXPECT_EQ(*dropped, 4);
  }
  // The clock outlives the runtime, so destroying the sleeping frame must also remove its timer;
  // otherwise the clock would keep an entry for a task that is gone.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(Runtime, ManyTasksOnManyThreadsAllDeliverTheirResults) {
  Runtime rt({.worker_threads = 8});
  constexpr int task_count = 2000;
  auto total = block_on(rt, []() -> Awaitable<long> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < task_count; ++i) tasks.push_back(spawn(ex, [i]() -> Awaitable<int> { co_return i; }));
    long sum = 0;
    // A join that brought an error would make value() throw here, so a single lost result fails
    // the test.
    for (auto& t : tasks) sum += (co_await t.join()).value();
    co_return sum;
  }());
  // The tasks return 0 to 1999, so the sum is 2000 * 1999 / 2 = 1999000.
  EXPECT_EQ(total, Result<long>(long(task_count) * (task_count - 1) / 2));
}

using Trackers = test::SimulatedRuntime;

TEST_F(Trackers, WaitEndsWhenEveryTrackedTaskEnded) {
  TaskTracker tracker;
  auto [tx, rx] = channel<int>(8);
  // Shared by the tasks, so the receiver lives until the last of them ends and each message serves
  // one of them.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  int received = 0;
  for (int i = 0; i < 3; ++i)
    (void)tracker.spawn(ex, [&, shared_rx]() -> Awaitable<void> {
      if (co_await shared_rx->recv()) ++received;
    });
  auto waiter = start([&]() -> Awaitable<void> { co_await tracker.wait(); });
  EXPECT_EQ(tracker.running(), 3u);
  // Two messages for three tasks leave one still blocked, so the tracker's wait must not end yet.
  // The third message below releases it.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(tx.try_send(i), TrySend::sent);
  runtime.run_ready();
  EXPECT_FALSE(waiter.is_finished());
  ASSERT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_TRUE(finish(waiter));
  EXPECT_EQ(received, 3);
  EXPECT_EQ(tracker.running(), 0u);
}

TEST_F(Trackers, AbortAllEndsBlockedTasks) {
  TaskTracker tracker;
  auto [tx, rx] = channel<int>(1);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 4; ++i)
    handles.push_back(tracker.spawn(ex, [shared_rx]() -> Awaitable<void> { co_await shared_rx->recv(); }));
  runtime.run_ready();
  EXPECT_EQ(tracker.running(), 4u);
  tracker.abort_all();
  // Aborted tasks must count as ended for the tracker too, or this wait would not return.
  EXPECT_TRUE(block_on(runtime, tracker.wait()));
  for (auto& h : handles) {
    // The tracker's own bookkeeping does not use up the results: each handle can still be joined
    // and reports the cancellation.
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled(r.error()));
  }
}

}  // namespace
}  // namespace tessarin::rt

namespace tessarin::rt {
namespace {

TEST(Runtime, BlockOnGivesUpWhenTheRuntimeIsStoppedUnderIt) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = channel<int>(1);
  std::thread stopper([&] {
    // Stops once the task is surely waiting; the stop, not the timing, is
    // what the test is about.
    while (tx.try_send(0) != TrySend::full) std::this_thread::yield();
    // Called from a second thread, since the test's own thread is blocked inside block_on at that
    // time.
    rt.stop();
  });
  // The receiver is passed as a parameter, so it lives in the coroutine's frame and not in the
  // lambda, a temporary that is gone after this statement.
  auto r = block_on(rt, [](Receiver<int> receiver) -> Awaitable<void> {
    // The loop has no exit, so block_on can only come back because the runtime stopped.
    for (;;) (void)co_await receiver.recv();
  }(std::move(rx)));
  // Joined before the first ASSERT: a failing one returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the runtime stopped before the task ended");
}

}  // namespace
}  // namespace tessarin::rt
