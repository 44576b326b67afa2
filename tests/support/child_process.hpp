// Running a helper program of a crash test: found beside the test programs,
// its standard output read line by line, and killed (SIGKILL) the moment a
// line tells the test to. A child that ends by itself must exit with
// status 0. The child's own side is support/crash_child.hpp.
//
// Header-only, shared by the test programs of every module; one call per
// child, on the test's thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/env/environment.hpp"

extern char** environ;

namespace tessarin::test {

// A program the build puts beside the test programs (TESSARIN_TEST_BIN_DIR,
// else the current folder).
inline std::string built_program(std::string_view name) {
  return env::Environment::from_process().raw("TESSARIN_TEST_BIN_DIR").value_or(".") + "/" + std::string(name);
}

// Starts `args` (the program first) and hands each line it prints to
// `on_line`; a true answer kills the child at once. Tells whether it was
// killed.
inline bool run_child_until(const std::vector<std::string>& args,
                            const std::function<bool(std::string_view line)>& on_line) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, owned.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << owned.front();
    return false;
  }
  bool killed = false;
  std::string pending;
  char buf[4096];
  while (!killed) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; !killed && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (on_line(line)) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
  }
  return killed;
}

}  // namespace tessarin::test
