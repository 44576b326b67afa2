#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/eventually.hpp"

namespace tessarin::harness::process {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A child of ours stays in /proc, a zombie, until it is reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts `sleep seconds` and drops its handle while it runs; its pid.
pid_t drop_running(const std::string& seconds, bool kill_on_drop) {
  Command cmd("sleep", env::Environment::from_process());
  cmd.args = {seconds};
  cmd.stdin_mode = Stdio::null;
  cmd.kill_on_drop = kill_on_drop;
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error().chain_text();
  return child ? *child->pid() : -1;
}

TEST(DroppedChild, IsReapedWhenItEnds) {
  const struct {
    std::string name, seconds;
    bool kill_on_drop, killed_later;
  } cases[] = {
      {"ends by itself", "0.2", false, false},
      {"killed when dropped", "1000", true, false},
      {"killed by someone else later", "1000", false, true},
  };
  for (const auto& c : cases) {
    pid_t pid = drop_running(c.seconds, c.kill_on_drop);
    ASSERT_GT(pid, 0) << c.name;
    if (c.killed_later) {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid))) << c.name << ": gone before its end";
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(reaped_within(pid, 5s)) << c.name << ": left a zombie";
  }
}

// What the owner left for after the child's end runs once the child is
// gone, never while it still runs: at once for one that had ended, later
// for one dropped while it ran.
TEST(DroppedChild, WhatItsOwnerLeftForAfterItsEndRunsOnceItIsGone) {
  for (const bool ended_first : {true, false}) {
    SCOPED_TRACE(ended_first ? "ended before the drop" : "dropped while it ran");
    Command cmd("sleep", env::Environment::from_process());
    cmd.args = {"1000"};
    cmd.stdin_mode = Stdio::null;
    auto spawned = spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error().chain_text();
    std::optional<Child> child(std::move(*spawned));
    const pid_t pid = *child->pid();
    std::atomic<bool> ran{false};
    std::atomic<bool> gone_when_it_ran{false};
    child->after_ended([&] {
      gone_when_it_ran = !std::filesystem::exists("/proc/" + std::to_string(pid));
      ran = true;
    });
    if (ended_first) {
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(child->wait_blocking());
      child.reset();
      EXPECT_TRUE(ran);
    } else {
      child.reset();
      // Whenever it runs, the child must be gone by then (checked below).
      EXPECT_FALSE(ran) << "it ran while the child still ran";
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
    }
    EXPECT_TRUE(gone_when_it_ran);
  }
}

TEST(DroppedChild, ManyRunningAtOnceTakeNoThreadEach) {
  // A first one starts the process's own helper threads.
  const pid_t first = drop_running("1000", true);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(reaped_within(first, 5s));
  const auto threads = thread_count();
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) pids.push_back(drop_running("1000", false));
  EXPECT_EQ(thread_count(), threads);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(reaped_within(pid, 5s)) << pid;
}

}  // namespace
}  // namespace tessarin::harness::process
