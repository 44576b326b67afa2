/*
 * Runs ThreadGroup and run_on_thread against real threads, with promises and futures as gates that
 * hold a worker at a known point while the test stops the group or moves the clock. The group
 * tests stop or destroy a group and then look at what its workers left behind. The RunOnThread
 * tests add a coroutine on the simulated runtime: it awaits the worker's answer, the test advances
 * the clock, and finish() hands back what the coroutine returned. A gated worker has to be
 * released before anything joins it, or the join would not end.
 */
#include "base/runtime/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support.hpp"

namespace tessarin::rt {
namespace {

using namespace std::chrono_literals;

// Blocks until the thread's stop token fires.
void wait_for_stop(std::stop_token token) {
  // The mutex and condition variable are local, so nobody can notify them, and the predicate is
  // false for good. Only a stop request ends the wait, at once if it was made before the call.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, token, [] { return false; });
}

TEST(ThreadGroup, StopFiresTheTokensAndWaitsForWorkInFlight) {
  ThreadGroup group;
  std::promise<void> waiting;
  int finished = 0;  // no lock: the join orders it before the read below
  ASSERT_TRUE(group.start("stopper", [&](std::stop_token token) {
    waiting.set_value();
    wait_for_stop(token);
    finished = 1;  // still the work's own, after the token fired
  }));
  // Makes sure the worker is inside its function before it is counted and stopped.
  waiting.get_future().wait();
  EXPECT_EQ(group.running(), 1u);
  EXPECT_TRUE(group.stop());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(group.running(), 0u);
  auto late = group.start("late", [](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "thread group stopped");
}

// A service's state is gone once its destructor returns; a thread still at
// work on it then would be a use after free (caught by the sanitizer build).
TEST(ThreadGroup, AnOwnersDestructorNeverLeavesAThreadRunning) {
  struct Service {
    std::mutex mutex;
    std::vector<int> seen;
    ThreadGroup threads;  // last: stopped before the state above goes
  };
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto service = std::make_unique<Service>();
  // The raw pointer s is valid only as long as the group's destructor joins the workers. The
  // counter is shared instead, because it is read after the service is gone.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(service->threads.start("worker", [s = service.get(), i, ended](std::stop_token token) {
      wait_for_stop(token);
      std::lock_guard lock(s->mutex);
      s->seen.push_back(i);
      ++*ended;
    }));
  // Nobody calls stop() here, so the group's destructor has to fire the tokens itself; otherwise
  // the four workers would wait forever.
  service.reset();
  EXPECT_EQ(ended->load(), 4);
}

TEST(ThreadGroup, AThreadPastTheStopLimitIsLeftToEndOnItsOwn) {
  // With a limit of zero, stop() gives up at once on a thread that is still at work.
  ThreadGroup group(0ms);
  std::promise<void> release;
  std::promise<void> done;
  // The work ignores its stop token, so only the release promise can end it.
  ASSERT_TRUE(group.start("hung-stat", [gate = release.get_future().share(), &done](std::stop_token) {
    gate.wait();
    done.set_value();
  }));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(group.stop());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("hung-stat"), std::string::npos) << log;
  EXPECT_EQ(group.running(), 0u) << "the group no longer counts it";
  // The worker holds done by reference, so the test waits for it to get there before the locals
  // go.
  release.set_value();
  done.get_future().wait();
}

TEST(ThreadGroup, AThreadParkedPastTheStopLimitIsJoinedWhenTheGroupGoes) {
  std::promise<void> release;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner scope runs the group's destructor before the last check, while release outlives
    // it.
    ThreadGroup group(0ms);
    ASSERT_TRUE(group.start("parked", [gate = release.get_future().share(), ended](std::stop_token) {
      gate.wait();
      *ended = true;
    }));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(group.stop());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ended->load());
    // Has to come before the scope closes, since the destructor joins the parked thread and would
    // block on a closed gate.
    release.set_value();
  }
  EXPECT_TRUE(ended->load()) << "the destructor returned before the parked thread ended";
}

TEST(ThreadGroup, StopFromOneOfItsOwnThreadsDoesNotWaitForItself) {
  ThreadGroup group;
  std::promise<bool> stopped;
  // A thread that joined itself would deadlock, so the fact that get() returns is half of the
  // check.
  ASSERT_TRUE(group.start("self-stop", [&](std::stop_token) { stopped.set_value(group.stop()); }));
  EXPECT_TRUE(stopped.get_future().get());
}

TEST(ThreadGroup, ThreadsAreNamedAndAnEscapingExceptionIsAPanic) {
  // Linux limits a thread name to 16 bytes with the terminating null, so 15 characters of the
  // longer name are kept.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"folder-list", "folder-list"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  ThreadGroup group;
  for (const auto& [given, kept] : names) {
    std::promise<std::string> seen;
    ASSERT_TRUE(group.start(given, [&](std::stop_token) {
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      seen.set_value(buffer);
    }));
    EXPECT_EQ(seen.get_future().get(), kept);
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(group.start("thrower", [](std::stop_token) { throw std::runtime_error("probe exploded"); }));
  // Joins the thrower before the capture ends, so its message is already in the log.
  EXPECT_TRUE(group.stop());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("application panic"), std::string::npos) << log;
  EXPECT_NE(log.find("probe exploded"), std::string::npos) << log;
}

using RunOnThread = test::SimulatedRuntime;
using Kind = ThreadFailure::Kind;

TEST_F(RunOnThread, TheAnswerComesBackToTheTask) {
  ThreadGroup group;
  auto task = start([&]() -> Awaitable<std::expected<int, ThreadFailure>> {
    co_return co_await run_on_thread<int>(group, clock, "answer", 5s, [] { return 42; });
  });
  auto answer = finish(task);
  // The outer layer is the task's own result, the inner one the expected from run_on_thread.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, 42);
}

TEST_F(RunOnThread, TheLimitRunsOnTheClockAndTheOwnerStillWaitsForTheThread) {
  ThreadGroup group;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  // std::function needs a copyable callable; a shared_future can be copied, a plain future cannot.
  std::function<int()> work = [gate = release.get_future().share(), &finished] {
    gate.wait();
    finished = true;
    return 1;
  };
  auto task = start([&]() -> Awaitable<std::expected<int, ThreadFailure>> {
    co_return co_await run_on_thread<int>(group, clock, "slow", 5s, std::move(work));
  });
  clock.advance(4s);
  EXPECT_EQ(group.running(), 1u);
  // 4s + 1s reaches the 5s limit. The gate is still closed, so the task ends without its thread.
  clock.advance(1s);
  auto answer = finish(task);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind, Kind::timed_out);
  // The group still owns the thread after the timeout, so stop() waits for it and finished can be
  // read afterwards.
  release.set_value();
  EXPECT_TRUE(group.stop());
  EXPECT_TRUE(finished);
}

TEST_F(RunOnThread, ThrowingWorkIsNoAnswerAndAStoppedGroupStartsNone) {
  ThreadGroup group;
  auto task = start([&]() -> Awaitable<std::vector<Kind>> {
    std::vector<Kind> kinds;
    auto thrown = co_await run_on_thread<int>(group, clock, "thrower", 5s, []() -> int { throw std::runtime_error("x"); });
    kinds.push_back(thrown ? Kind{} : thrown.error().kind);
    group.stop();
    auto refused = co_await run_on_thread<int>(group, clock, "refused", 5s, [] { return 1; });
    kinds.push_back(refused ? Kind{} : refused.error().kind);
    if (!refused) {
      EXPECT_EQ(refused.error().detail, "thread group stopped");
    }
    co_return kinds;
  });
  auto kinds = finish(task);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector<Kind>{Kind::no_answer, Kind::not_started}));
}

}  // namespace
}  // namespace tessarin::rt
