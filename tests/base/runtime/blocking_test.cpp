#include "base/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace tessarin::rt
