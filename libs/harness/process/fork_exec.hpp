// The fork and exec under `spawn`: a child that goes when the engine goes.
//
// Linux sends a child its parent-death signal when the *thread* that forked
// it ends, not the process. Children are started from threads of every kind
// (runtime workers, blocking-pool threads, a service's short-lived threads),
// so every fork happens on one thread of the process that never ends: the
// signal then comes exactly when the process is gone, SIGKILL included.
//
// The child is made with vfork, as posix_spawn makes its own: a copy of the
// engine's address space costs a plain fork milliseconds per child (a
// hundred at a gigabyte) and makes every page the engine then writes fault.
// Sharing the engine's memory until the exec, the child makes only system
// calls and touches only its own frame; everything it needs is prepared by
// the caller beforehand, and the spawner thread keeps every signal blocked,
// so no handler of the engine's runs in it.
#pragma once

#include <sys/types.h>

#include <array>

#include "base/error.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::process {

struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptor to put at 0, 1 and 2; -1 keeps the engine's own.
  std::array<int, 3> stdio{-1, -1, -1};
  const char* cwd = nullptr;
  Grouping grouping = Grouping::inherit;
  // Sent to the child when the engine process ends; 0 for none.
  int parent_death_signal = 0;
};

// Forks and execs on the spawner thread: the child's pid once the exec has
// succeeded, else why the child could not start (the failed child is reaped).
Result<pid_t> fork_exec(const ExecPlan& plan);

}  // namespace tessarin::harness::process
