// A started child process that one task owns: its pid (until reaped), a pidfd
// for waiting on the runtime without a SIGCHLD handler, and the pipes its
// launcher asked for.
//
// One owner at a time (movable, not copyable; methods need exclusive access).
// `wait` runs on the calling coroutine's executor. A child dropped before it
// was reaped is handed to the orphan reaper (and SIGKILLed first when the
// command asked for kill_on_drop), so it never lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::process {

class Child {
public:
  Child(pid_t pid, fs::UniqueFd pidfd, bool kill_on_drop);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The pid while the child has not been reaped; absent afterwards.
  std::optional<pid_t> pid() const noexcept;
  // The raw wait status once reaped.
  std::optional<int> status() const noexcept { return status_; }

  // The parent ends of the pipes, or the memory files (empty when neither
  // or already taken).
  fs::UniqueFd stdin_pipe;
  fs::UniqueFd stdout_pipe;
  fs::UniqueFd stderr_pipe;

  // Non-blocking: the raw wait status when the child has exited (reaping
  // it), absent while it runs.
  Result<std::optional<int>> try_wait();
  // Sends a signal to the child itself, through its pidfd so that a reused
  // pid is never hit. Succeeds without effect once the child is reaped.
  Result<void> signal(int signo);
  Result<void> kill() { return signal(9); }
  // Waits for the exit without blocking a thread; the raw wait status. A
  // cancelled wait throws operation_aborted, as the runtime's awaits do.
  boost::asio::awaitable<Result<int>> wait();
  // Returns once the child has exited, for a select source (the owner then
  // reads the exit with try_wait); a wait cut short returns instead of
  // throwing, and so does a failed wait, which the owner sees as no exit.
  boost::asio::awaitable<void> exited_or_dropped();
  // Blocks the calling thread until the child exits.
  Result<int> wait_blocking();
  // Runs `then` once the child has ended and been reaped, and its handle
  // has gone: as the handle goes, or later on the orphan reaper's thread
  // when it still runs then (a dropped call's git, whose owner may remove
  // what git reads only once it is gone).
  void after_ended(std::move_only_function<void()> then) { after_ended_ = std::move(then); }

private:
  // Returns once try_wait has seen the exit (or failed: the caller asks it
  // again), else with the wait's own failure, operation_aborted when cut
  // short.
  boost::asio::awaitable<boost::system::error_code> until_exited();
  void release_orphan() noexcept;

  pid_t pid_ = -1;
  fs::UniqueFd pidfd_;
  bool kill_on_drop_ = false;
  std::optional<int> status_;
  std::move_only_function<void()> after_ended_;
};

}  // namespace tessarin::harness::process
