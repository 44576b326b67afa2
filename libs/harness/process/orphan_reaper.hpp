// Reaping children whose handles were dropped while they still ran. One
// thread of the process, started with the first such child and owned by the
// reaper, waits on their pidfds and reaps each as it ends, so that none is
// left a zombie however long it runs, and no thread is spent per child.
//
// Safe from any thread; handing a child over never waits for it.
#pragma once

#include <sys/types.h>

#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::process {

// Reaps `pid`, a child of this process nobody else waits for, once it ends.
// `pidfd` is its pidfd, or empty where the kernel gives none (the child is
// then looked at every 100 ms). False when the reaper has no thread to do it.
bool reap_when_ended(pid_t pid, fs::UniqueFd pidfd);

}  // namespace tessarin::harness::process
