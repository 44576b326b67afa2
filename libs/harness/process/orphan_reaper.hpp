// Reaping children whose handles were dropped while they still ran. One
// thread of the process, started with the first such child and owned by the
// reaper, waits on their pidfds and reaps each as it ends, so that none is
// left a zombie however long it runs, and no thread is spent per child.
//
// Safe from any thread; handing a child over never waits for it. What a
// handed child's owner left for after its end runs as it is reaped; the
// reaper serves until the process ends, and what is still waiting then
// never runs.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::process {

// Reaps `pid`, a child of this process nobody else waits for, once it ends,
// and then runs `then` (on the reaper's thread: quick, blocking work of the
// child's owner that had to wait for its end, such as removing files it
// read). `pidfd` is its pidfd, or empty where the kernel gives none (the
// child is then looked at every 100 ms). False when the reaper has no
// thread to do it (`then` is not run).
bool reap_when_ended(pid_t pid, fs::UniqueFd pidfd, std::move_only_function<void()> then = {});

}  // namespace tessarin::harness::process
