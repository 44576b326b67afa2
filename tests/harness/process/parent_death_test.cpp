// A child started through the process layer goes when the process that
// started it is killed with SIGKILL, even when the thread that started it
// ended long before; a child asked to outlive it stays.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc_table.hpp"

namespace tessarin::harness::process {
namespace {

using namespace std::chrono_literals;

// Running: present and not a zombie (an orphan may wait for its new parent
// to reap it).
bool running(pid_t pid) {
  const auto stat = test::proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

struct Started {
  Child parent;
  pid_t grandchild = -1;
};

Started start_parent(const char* mode) {
  Command cmd(test::built_program("death_parent"), env::Environment::from_process());
  cmd.arg(mode);
  cmd.stdin_mode = Stdio::null;
  cmd.stdout_mode = Stdio::pipe;
  cmd.kill_on_drop = true;
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error().chain_text();
  Started started{std::move(*child)};
  std::string line;
  char c = 0;
  while (::read(started.parent.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  started.grandchild = line.empty() ? -1 : std::stoi(line);
  return started;
}

TEST(ParentDeath, AChildGoesWithAParentKilledBySigkillAndStaysWhenAskedTo) {
  struct Case {
    const char* mode;
    bool goes;
  };
  for (const Case& c : {Case{"dies", true}, Case{"stays", false}}) {
    SCOPED_TRACE(c.mode);
    auto started = start_parent(c.mode);
    ASSERT_GT(started.grandchild, 0) << "the parent printed its child's pid";
    // The thread that forked it has ended; the child runs on.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(running(started.grandchild));

    ASSERT_TRUE(started.parent.kill());
    ASSERT_TRUE(started.parent.wait_blocking());
    if (c.goes) {
      EXPECT_TRUE(test::eventually([&] { return !running(started.grandchild); }, 10s));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(running(started.grandchild));
      ::kill(started.grandchild, SIGKILL);
    }
    // An orphan reparented to this process (as the namespace's first
    // process) is reaped here.
    (void)::waitpid(started.grandchild, nullptr, WNOHANG);
  }
}

TEST(ParentDeath, AChildThatCannotStartReportsWhy) {
  Command missing_cwd("/bin/true", env::Environment::from_process());
  missing_cwd.cwd = "/nonexistent/folder";
  auto started = spawn(missing_cwd);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().chain_text().find("working folder"), std::string::npos) << started.error().chain_text();

  Command not_executable("/etc/passwd", env::Environment::from_process());
  auto refused = spawn(not_executable);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("cannot start /etc/passwd"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::harness::process
