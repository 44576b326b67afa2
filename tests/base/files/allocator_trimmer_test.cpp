/*
 * Starts real trimmer threads and checks what can be seen from outside: a named thread for each
 * start, a rising count of finished trims and a debug line for them. Nothing here stops a trimmer
 * once started, so thread and trim counts are compared with values read beforehand. The logging
 * test collects lines through a writer shared with the installed subscriber. Trims happen on
 * another thread, so both tests poll, giving up after 60 seconds.
 */
#include "base/process/allocator_trimmer.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/setup.hpp"

namespace tessarin::process {
namespace {

// Linux keeps one folder per thread under /proc/self/task, with the thread's name in comm. getline
// drops the newline that ends it, and a thread that has gone in the meantime leaves the name empty
// and is not counted.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

TEST(AllocatorTrimmer, RunsOnItsOwnNamedThreadAndKeepsTrimming) {
  const int before = threads_named("malloc-trim");
  const auto trims_before = detail::allocator_trims_completed();

  ASSERT_TRUE(detail::start_allocator_trimmer(std::chrono::milliseconds(1)));
  // Checked without waiting, so the thread must already carry its name when the start call
  // returns.
  EXPECT_EQ(threads_named("malloc-trim"), before + 1);

  // Several trims, with allocations going on beside them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (detail::allocator_trims_completed() < trims_before + 5 && std::chrono::steady_clock::now() < give_up) {
    // About a megabyte in a thousand strings, freed at the end of each pass, so the heap keeps
    // changing while trims run.
    std::vector<std::string> garbage(1000, std::string(1000, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(detail::allocator_trims_completed(), trims_before + 5);

  // The engine's form: one minute between trims, started without an error.
  start_allocator_trimmer();
  // Two more than at the beginning, because the one-millisecond trimmer is still running.
  EXPECT_EQ(threads_named("malloc-trim"), before + 2);
}

// Lines arrive from the logging thread while the test reads them, so both sides take the lock. The
// reader gets a copy and can go through it without holding up the writer.
class CapturedLines final : public log::LineWriter {
public:
  Result<void> write_line(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(AllocatorTrimmer, LogsEveryTrimAtDebugLevel) {
  auto captured = std::make_shared<CapturedLines>();
  auto filter = log::Filter::parse("tessarin_app=debug");
  ASSERT_TRUE(filter);
  std::vector<log::Output> outputs;
  outputs.push_back({captured, false, "test"});
  // Only one setup can succeed in a process. If another came first, no line would reach this
  // writer, so the test is skipped instead of timing out.
  if (!log::install_subscriber(std::make_unique<log::Subscriber>(std::move(*filter), std::move(outputs))))
    GTEST_SKIP() << "logging was set up earlier in this process";

  ASSERT_TRUE(detail::start_allocator_trimmer(std::chrono::milliseconds(1)));

  // regex_match must cover the whole line, newline included; the leading .* leaves room for
  // whatever comes before the level.
  const std::regex trim_event(R"(.* DEBUG tessarin_app: malloc_trim released=(true|false) elapsed=[0-9]+µs\n)");
  int events = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // lines() returns everything since the start, so the count begins again on each pass.
    events = 0;
    for (const auto& line : captured->lines()) {
      if (line.find("malloc_trim") == std::string::npos) continue;
      EXPECT_TRUE(std::regex_match(line, trim_event)) << line;
      ++events;
    }
  }
  EXPECT_GE(events, 3);
}

}  // namespace
}  // namespace tessarin::process
