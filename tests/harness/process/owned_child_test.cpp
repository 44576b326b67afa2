/*
 * Starts real shell scripts and checks how they are stopped: by an orderly shutdown, by dropping
 * the owner, and by escalation from SIGTERM to SIGKILL. Scripts that set a trap or start a
 * background process print a marker line, and the test reads it from the stdout pipe before
 * signalling, so the trap and the process are in place by then. Start ticks are recorded beside
 * the pid while the process still runs, because a pid alone may later belong to another process.
 * Tests in which a grace has to run out pass a JumpingClock instead of the system clock.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness/process/command.hpp"
#include "harness/process/owned_child.hpp"
#include "harness/process/terminate.hpp"
#include "harness/support/run.hpp"
#include "base/runtime/support.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::harness::process {
namespace {

using namespace std::chrono_literals;
using testing::JumpingClock;

// The new group is the default so that one signal to the negated pid also reaches the script's
// background processes. kill_on_drop keeps a test that stops at a failed ASSERT from leaving a
// `sleep 1000` behind.
Child start_script(const std::string& script, Grouping grouping = Grouping::new_group) {
  Command cmd("/bin/sh", env::Environment::from_process());
  cmd.args = {"-c", script};
  cmd.stdin_mode = Stdio::null;
  cmd.stdout_mode = Stdio::pipe;
  cmd.grouping = grouping;
  cmd.kill_on_drop = true;
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error().chain_text();
  return std::move(*child);
}

// Reads the child's output until a line starting with `word ` appears, and
// returns the number after it (or 0 for a bare `word` line).
pid_t read_marker(int fd, std::string& buffer, const std::string& word) {
  // Each call scans the buffer from its beginning and consumes nothing, so markers can be asked
  // for in an order other than that of their arrival. If one read brings "member 13" and "escaped
  // 12" together, the call for "escaped" returns 12 and a later call for "member" finds 13 without
  // reading again.
  for (;;) {
    std::size_t start = 0;
    // Only lines that have their newline are looked at: with "member 12" in the buffer and "34"
    // still in the pipe, the pid is not cut short to 12.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      auto line = buffer.substr(start, nl - start);
      start = nl + 1;
      if (line == word) return 0;
      if (line.rfind(word + " ", 0) == 0) return std::stoi(line.substr(word.size() + 1));
    }
    char chunk[256];
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ADD_FAILURE() << "output ended before " << word;
      return -1;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The state letter from /proc/<pid>/stat, or '\0' when the file cannot be opened or holds no such
// field.
char state_of(pid_t pid) {
  std::string text;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[1024];
    auto n = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  // The command name may itself contain parentheses, so the last ')' marks its end. In "42 (sh) S
  // 1" it is at index 6 and the state at index 8.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Gone, replaced, or a zombie waiting for its new parent to reap it.
bool is_dead(pid_t pid, std::optional<std::uint64_t> ticks) {
  // Identity is checked first: if the pid has been reused, the state read below would be that of
  // an unrelated live process.
  if (!is_same_process(pid, ticks)) return true;
  char s = state_of(pid);
  return s == 'Z' || s == 'X' || s == '\0';
}

// Processes killed outside our control end asynchronously; wait for that
// (bounded) instead of asserting on timing.
bool becomes_dead(pid_t pid, std::optional<std::uint64_t> ticks) {
  // 1000 rounds of 10 ms allow at least ten seconds, while a process already dead returns on the
  // first look.
  for (int i = 0; i < 1000; ++i) {
    if (is_dead(pid, ticks)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An ignored SIGTERM stays ignored across fork and exec, so the shell and its background sleep
// both survive the first signal, and only SIGKILL to the group ends them.
TEST(OwnedChild, ChildIgnoringTermIsKilledAfterGrace) {
  JumpingClock clock;
  auto child = start_script("trap '' TERM; sleep 1000 & echo \"member $!\"; wait");
  std::string out;
  pid_t member = read_marker(child.stdout_pipe.get(), out, "member");
  // Taken while the member is alive, since its /proc entry goes away with it.
  auto member_ticks = start_ticks(member);
  OwnedChild owned(std::move(child), clock, env::Environment::from_process());
  ASSERT_TRUE(owned.kill_target());
  // As with kill(2), a negative target means the whole process group.
  EXPECT_LT(*owned.kill_target(), 0);
  testing::run(owned.shutdown({}, 3s));
  // Once the child is reaped its pid may be reused, so there must be nothing left to signal.
  EXPECT_FALSE(owned.kill_target());
  auto status = owned.child().status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_TRUE(becomes_dead(member, member_ticks));
}

// The shell sits in its `wait` builtin, which a trapped signal interrupts, so the trap runs at
// once and not after the sleep.
TEST(OwnedChild, ChildThatExitsOnTermIsNotKilled) {
  auto child = start_script("trap 'exit 0' TERM; sleep 1000 & echo ready; wait");
  std::string out;
  read_marker(child.stdout_pipe.get(), out, "ready");
  OwnedChild owned(std::move(child), rt::system_clock(), env::Environment::from_process());
  // A generous grace: a broken stop shows as SIGKILL in the status, not as a
  // slow test.
  testing::run(owned.shutdown({}, 30s));
  auto status = owned.child().status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// setsid moves the grandchild into a session and group of its own, so a signal to the child's
// group misses it and it has to be found by its parent links. `exec` lets the sleep keep the pid
// that `$$` printed.
TEST(OwnedChild, SetsidGrandchildIsStoppedThroughDescendantList) {
  auto child = start_script(
      "setsid sh -c 'echo \"escaped $$\"; exec sleep 1000' & "
      "sleep 1000 & echo \"member $!\"; wait");
  std::string out;
  pid_t escaped = read_marker(child.stdout_pipe.get(), out, "escaped");
  pid_t member = read_marker(child.stdout_pipe.get(), out, "member");
  auto escaped_ticks = start_ticks(escaped);
  auto member_ticks = start_ticks(member);
  ASSERT_TRUE(escaped_ticks);
  ASSERT_EQ(::getpgid(escaped), escaped) << "the grandchild should lead its own group";
  OwnedChild owned(std::move(child), rt::system_clock(), env::Environment::from_process());
  testing::run(owned.shutdown({}, 30s));
  ASSERT_TRUE(owned.child().status());
  // terminate_pids only returns early once the grandchild is gone for good.
  EXPECT_FALSE(is_same_process(escaped, escaped_ticks));
  EXPECT_TRUE(becomes_dead(member, member_ticks));
}

// The owner is destroyed at the end of the inner block without a shutdown. Shell and sleep both
// ignore SIGTERM, so their deaths show that SIGKILL reached the whole group.
TEST(OwnedChild, DropKillsTheGroupAtOnce) {
  auto child = start_script("trap '' TERM; sleep 1000 & echo \"member $!\"; wait");
  std::string out;
  pid_t member = read_marker(child.stdout_pipe.get(), out, "member");
  pid_t leader = *child.pid();
  auto member_ticks = start_ticks(member);
  auto leader_ticks = start_ticks(leader);
  { OwnedChild owned(std::move(child), rt::system_clock(), env::Environment::from_process()); }
  EXPECT_TRUE(becomes_dead(member, member_ticks));
  EXPECT_TRUE(becomes_dead(leader, leader_ticks));
}

// The first shutdown reaps the child. The second gets an empty list and has to return without
// using the old pid as a target.
TEST(OwnedChild, SecondShutdownOnlyStopsTheGivenList) {
  JumpingClock clock;
  auto child = start_script("echo ready; exec sleep 1000");
  std::string out;
  read_marker(child.stdout_pipe.get(), out, "ready");
  OwnedChild owned(std::move(child), clock, env::Environment::from_process());
  testing::run(owned.shutdown({}, 1s));
  ASSERT_TRUE(owned.child().status());
  testing::run(owned.shutdown({}, 1s));
  EXPECT_FALSE(owned.kill_target());
}

// A session loop's select source for the child's exit: a wait that loses
// the select returns rather than throws (an exception for every line the
// loop reads would cost more than the line), and a wait for a child that
// ends returns with its exit there to read.
TEST(ChildExitWait, ALostWaitReturnsAndAnExitIsThereToRead) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto running = start_script("sleep 30");
  auto lost = rt::block_on(runtime, rt::testing::lose_race(running.exited_or_dropped()));
  ASSERT_TRUE(lost);
  // The outer result says that the race was run; the pointer inside is the exception the losing
  // wait ended with, null if it returned normally.
  EXPECT_EQ(*lost, nullptr) << "the lost wait threw";
  auto still = running.try_wait();
  ASSERT_TRUE(still);
  // Two levels again: try_wait() succeeded, but the status inside is empty because the child still
  // runs.
  EXPECT_FALSE(*still);
  auto ending = start_script("exit 3");
  ASSERT_TRUE(rt::block_on(runtime, ending.exited_or_dropped()));
  auto status = ending.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(WEXITSTATUS(**status), 3);
}

// With Grouping::inherit the child shares the test's own group, so signalling that group would hit
// the test too. The signal reaches the shell alone, and the loop's one-second sleep ends by
// itself.
TEST(TerminateChild, PlainChildIgnoringTermIsKilledAfterGrace) {
  JumpingClock clock;
  auto child = start_script("trap '' TERM; echo ready; while :; do sleep 1; done", Grouping::inherit);
  std::string out;
  read_marker(child.stdout_pipe.get(), out, "ready");
  auto target = kill_target(child);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, *child.pid()) << "a child in our group is signalled alone";
  testing::run(terminate_child(child, clock, 5s));
  ASSERT_TRUE(child.status());
  EXPECT_TRUE(WIFSIGNALED(*child.status()));
  EXPECT_EQ(WTERMSIG(*child.status()), SIGKILL);
  EXPECT_FALSE(kill_target(child)) << "a reaped child has no target";
}

// Ticks that are off by one stand for a reused pid. The list, the single pid, the group and the
// escalation are each tried with them, and none may deliver a signal.
TEST(TerminatePids, NeverSignalsAProcessWithOtherStartTicks) {
  JumpingClock clock;
  Command cmd("sleep", env::Environment::from_process());
  cmd.args = {"1000"};
  cmd.grouping = Grouping::new_group;
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  pid_t pid = *child->pid();
  auto ticks = start_ticks(pid);
  ASSERT_TRUE(ticks);
  // An identity recorded for an earlier process under the same pid.
  ProcessIdentity stale{*ticks + 1, pid};
  testing::run(terminate_pids(clock, 1s, {stale}));
  EXPECT_FALSE(send_signal({pid, *ticks + 1}, SIGKILL));
  EXPECT_FALSE(send_signal({-pid, *ticks + 1}, SIGKILL));
  testing::run(kill_escalation({-pid, *ticks + 1}, clock, 2s, 3s));
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << "the process was signalled through a stale identity";

  // The same pid with its true ticks is signalled. The status is then SIGTERM, which also shows
  // that none of the SIGKILL attempts above got through.
  testing::run(terminate_pids(clock, 1s, {{ticks, pid}}));
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(KillEscalation, SignalsTheSameProcess) {
  JumpingClock clock;
  auto child = start_script("trap '' TERM; echo ready; exec sleep 1000");
  std::string out;
  read_marker(child.stdout_pipe.get(), out, "ready");
  auto target = guarded_kill_target(child);
  ASSERT_TRUE(target);
  testing::run(kill_escalation(*target, clock, 2s, 3s));
  // kill_escalation() was given a target and not the Child, so the test collects the exit status
  // itself.
  auto status = child.wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Descendants, FindsRunningChildren) {
  auto child = start_script("sleep 1000 & echo \"member $!\"; wait");
  std::string out;
  pid_t member = read_marker(child.stdout_pipe.get(), out, "member");
  auto found = testing::run(descendant_pids(*child.pid(), env::Environment::from_process()));
  // Start ticks are part of the comparison, so finding the right pid with a wrong or absent start
  // time fails.
  ProcessIdentity expected{start_ticks(member), member};
  EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end());
  JumpingClock clock;
  testing::run(terminate_with_descendants(child, clock, env::Environment::from_process(), {}, 1s));
  EXPECT_TRUE(child.status());
  EXPECT_TRUE(becomes_dead(member, expected.start_ticks));
}

}  // namespace
}  // namespace tessarin::harness::process
