// Following real child processes from a test: the pids a shell wrote to a
// file ("shell-pid child-pid"), and whether processes are gone (ended or a
// zombie). Waits poll in real time, as the processes are real.
//
// Header-only, shared by the test programs of every module; safe from any
// thread.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::test {

// The two pids of the file once it is written (5 s at most).
inline std::vector<pid_t> await_pids(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t a = 0, b = 0;
    if (in >> a >> b) return {a, b};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the child never wrote " << file;
  return {};
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Whether every process is gone within 5 s.
inline bool all_gone_soon(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 500; ++i) {
    bool gone = true;
    for (auto pid : pids) gone = gone && process_gone(pid);
    if (gone) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pid of a process that has ended and been reaped: one that names no
// running process (until the kernel hands it out again), as a note of a
// killed program's does.
inline pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace tessarin::test
