#include "base/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support.hpp"

namespace tessarin::rt {
namespace {

using Blocking = test::SimulatedRuntime;

TEST_F(Blocking, ReturnsTheValueFromAnotherThread) {
  auto caller = std::this_thread::get_id();
  auto task = start([caller]() -> Awaitable<bool> {
    auto r = co_await run_blocking([caller] { return std::this_thread::get_id() != caller; });
    co_return r.value();
  });
  EXPECT_EQ(finish(task), Result<bool>(true));
}

TEST_F(Blocking, ResultsPassThroughAndVoidWorks) {
  auto task = start([]() -> Awaitable<std::string> {
    auto ok = co_await run_blocking([]() -> Result<int> { return 5; });
    auto bad = co_await run_blocking([]() -> Result<int> { return fail("disk full"); });
    auto nothing = co_await run_blocking([] {});
    co_return fmt::format("{} {} {}", ok.value(), bad.error().message(), nothing.has_value());
  });
  EXPECT_EQ(finish(task), Result<std::string>("5 disk full true"));
}

TEST_F(Blocking, AnAwaitableKeptForLaterOwnsItsWork) {
  // The callable is a temporary gone before the work is awaited; the
  // awaitable must hold its own copy (under ASan a reference reads freed
  // memory here).
  auto task = start([]() -> Awaitable<std::string> {
    auto pending = run_blocking([text = std::string(200, 'x')] { return text + "!"; });
    co_await boost::asio::post(boost::asio::use_awaitable);
    auto got = co_await std::move(pending);
    co_return got.value();
  });
  EXPECT_EQ(finish(task), Result<std::string>(std::string(200, 'x') + "!"));
}

TEST_F(Blocking, ExceptionsComeBackAsErrorText) {
  struct Odd {};
  auto task = start([]() -> Awaitable<std::vector<std::string>> {
    auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("sqlite busy"); });
    auto odd = co_await run_blocking([] { throw Odd{}; });
    co_return std::vector<std::string>{thrown.error().chain_text(), odd.error().chain_text()};
  });
  auto texts = finish(task);
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[0], "blocking work failed: sqlite busy");
  EXPECT_EQ((*texts)[1], "blocking work failed: unknown exception");
}

// Posted work runs on the pool without anyone waiting; one that throws is
// reported as a panic and the pool goes on with the next.
TEST(PostBlocking, RunsOnThePoolAndReportsAnEscapingException) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  const auto caller = std::this_thread::get_id();
  std::promise<bool> ran;
  auto elsewhere = ran.get_future();
  ::testing::internal::CaptureStderr();
  post_blocking(rt.executor(), [] { throw std::runtime_error("flush exploded"); });
  // Move-only work is fine: nothing copies it.
  post_blocking(rt.executor(), [&, moved = std::make_unique<int>(7)] {
    ran.set_value(std::this_thread::get_id() != caller && *moved == 7);
  });
  EXPECT_TRUE(elsewhere.get());
  rt.shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("application panic"), std::string::npos) << log;
  EXPECT_NE(log.find("flush exploded"), std::string::npos) << log;
}

TEST(BlockingShutdown, RunningBlockingWorkIsWaitedFor) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    Runtime rt({.worker_threads = 2});
    auto task = spawn(rt.executor(), [&]() -> Awaitable<void> {
      co_await run_blocking([&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      });
    });
    while (!started) std::this_thread::yield();
    rt.shutdown();
    EXPECT_TRUE(finished);
  }
}

// Work still queued at shutdown holds executors of the runtime (a strand
// here); it is destroyed while they are valid, before the runtime's own
// services go. Under the address sanitizer the other order is a
// use-after-free.
TEST(BlockingShutdown, QueuedWorkIsDroppedWhileTheRuntimeStillStands) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> queued_ran{false};
  {
    Runtime rt({.worker_threads = 0, .blocking_threads = 1});
    auto& pool = detail::blocking_pool_of(rt.executor());
    boost::asio::post(pool.executor(), [&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
    auto strand = boost::asio::make_strand(rt.executor());
    boost::asio::post(pool.executor(), boost::asio::bind_executor(strand, [&] { queued_ran = true; }));
    while (!started) std::this_thread::yield();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
    rt.shutdown();
    releaser.join();
  }
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace tessarin::rt
