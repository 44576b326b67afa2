/*
 * Owns one child process from start to reaping. try_wait and wait_blocking call waitpid and keep
 * the raw status in status_, and from then on pid() is absent and signal does nothing. The
 * awaiting calls go through until_exited, which only watches for the exit and leaves the reaping
 * to try_wait. A handle that goes before its child was reaped passes through release_orphan, which
 * reaps at once or hands the pid to the orphan reaper.
 */
#include "harness/process/child.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/process/orphan_reaper.hpp"

namespace tessarin::harness::process {

namespace asio = boost::asio;

Child::Child(pid_t pid, fs::UniqueFd pidfd, bool kill_on_drop)
    : pid_(pid), pidfd_(std::move(pidfd)), kill_on_drop_(kill_on_drop) {}

// Setting the source's pid_ to -1 leaves one owner: its destructor then neither signals nor reaps
// the process.
Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::exchange(other.status_, std::nullopt)),
      after_ended_(std::move(other.after_ended_)) {}

// The process held so far is released first, since overwriting pid_ would leave it with nobody to
// reap it. The self check keeps an assignment to itself from releasing its own child.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_orphan();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    kill_on_drop_ = other.kill_on_drop_;
    status_ = std::exchange(other.status_, std::nullopt);
    after_ended_ = std::move(other.after_ended_);
  }
  return *this;
}

Child::~Child() { release_orphan(); }

// The callback is taken out of the member first, so it runs at most once: here when the child is
// already reaped or gone, or through the reaper when it still runs.
void Child::release_orphan() noexcept {
  auto then = std::move(after_ended_);
  after_ended_ = nullptr;
  if (pid_ <= 0 || status_) {
    if (then) then();
    return;
  }
  // SIGKILL does not end the process before the call returns, so the waitpid below may still find
  // it running and pass it to the reaper.
  if (kill_on_drop_) (void)signal(SIGKILL);
  int raw = 0;
  // Still running: reaped whenever it ends, so no zombie is left behind.
  if (::waitpid(pid_, &raw, WNOHANG) == 0) {
    (void)reap_when_ended(pid_, std::move(pidfd_), std::move(then));
    pid_ = -1;
    return;
  }
  pid_ = -1;
  if (then) then();
}

std::optional<pid_t> Child::pid() const noexcept {
  if (pid_ <= 0 || status_) return std::nullopt;
  return pid_;
}

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("child has no process");
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os().context("cannot check the child's exit"));
  if (r == 0) return std::optional<int>{};
  // The kept status answers later calls; a second waitpid on a reaped pid would fail or meet an
  // unrelated child.
  status_ = raw;
  pidfd_.reset();
  return status_;
}

Result<void> Child::signal(int signo) {
  if (!pid()) return {};
  // The plain kill is used only without a pidfd. pid() was present, so the child is not yet reaped
  // and its number cannot have been reused.
  int rc = pidfd_ ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0))
                  : ::kill(pid_, signo);
  if (rc != 0 && errno != ESRCH) return fail(Error::last_os().context("cannot signal the child"));
  return {};
}

asio::awaitable<boost::system::error_code> Child::until_exited() {
  auto ex = co_await asio::this_coro::executor;
  // The pidfd turns readable when the child exits. A duplicate is handed to
  // Asio so that an abandoned wait cannot close the child's own descriptor.
  std::optional<asio::posix::stream_descriptor> readiness;
  if (pidfd_) {
    int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) readiness.emplace(ex, dup);
  }
  // The exit is checked before each wait, so a child that has already ended returns at once.
  // Without a usable descriptor the loop polls every 10 ms.
  for (;;) {
    auto exited = try_wait();
    // A failed check also ends the loop without an error code; wait calls try_wait again and gets
    // the failure from there.
    if (!exited || *exited) co_return boost::system::error_code{};
    boost::system::error_code ec;
    if (readiness) {
      std::tie(ec) = co_await readiness->async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
    } else {
      asio::steady_timer timer(ex, std::chrono::milliseconds(10));
      std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<Result<int>> Child::wait() {
  auto ec = co_await until_exited();
  // Cancellation travels as the runtime's operation_aborted, never as a
  // value that could pass for an exit.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(Error("waiting for the child failed", ec));
  auto exited = try_wait();
  if (!exited) co_return fail(std::move(exited.error()));
  if (!*exited) co_return fail("waiting for the child failed");
  co_return **exited;
}

asio::awaitable<void> Child::exited_or_dropped() { (void)co_await until_exited(); }

Result<int> Child::wait_blocking() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("child has no process");
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os().context("cannot wait for the child"));
  status_ = raw;
  pidfd_.reset();
  return raw;
}

}  // namespace tessarin::harness::process
