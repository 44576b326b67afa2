/*
 * Takes an flock on the lock file without blocking, retries with thread sleeps, and on success
 * records the process id for others to report. The flock alone decides who owns the folder; the
 * file's content serves the error message. The coroutine wraps these short blocking rounds in a
 * longer wait on the given clock.
 */
#include "engine/lifetime/engine_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "base/text/unicode.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

namespace {

// Reads at explicit offsets until end of file or an error, and falls back to "unknown" when
// nothing usable was read.
std::string read_holder_pid(int fd) {
  std::string text;
  char buf[256];
  off_t off = 0;
  for (;;) {
    auto n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  auto trimmed = text::trim_ascii(text);
  return trimmed.empty() ? "unknown" : std::string(trimmed);
}

}  // namespace

EngineLock& EngineLock::operator=(EngineLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other's is taken over, so assigning an empty
    // EngineLock simply unlocks.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void EngineLock::release() noexcept {
  if (!fd_) return;
  while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
  fd_.reset();
}

Result<EngineLock> EngineLock::acquire(const std::filesystem::path& data_dir, LockAttempts attempts) {
  auto path = data_dir / "engine.lock";
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(unusable_data_folder(data_dir, path, Error::os(errno)));
  int retries = 0;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Emptied first because a shorter id would leave old digits behind: 4812 written over 123456
      // would read 481256.
      while (::ftruncate(fd.get(), 0) != 0 && errno == EINTR) {
      }
      auto pid = std::to_string(::getpid());
      [[maybe_unused]] auto w = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
      return EngineLock(std::move(fd));
    }
    // An interrupted call does not use up a retry.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(unusable_data_folder(data_dir, path, Error::os(errno)));
    // With the defaults this allows 41 attempts and 40 pauses of 25 ms, about one second.
    if (retries >= attempts.retries) break;
    ++retries;
    std::this_thread::sleep_for(attempts.pause);
  }
  auto pid = read_holder_pid(fd.get());
  // The one failure that goes away by itself: the other engine stops.
  return fail(Error(ErrorKind::Unavailable, "another tessarin engine is already running on " + data_dir.string() +
                                                " (pid " + pid + "); stop it or use a different data dir (TESSARIN_DATA_DIR)"));
}

// Both references are used after suspension, so the folder path and the clock must outlive the
// coroutine.
rt::Awaitable<Result<EngineLock>> acquire_engine_lock_with_retry(const std::filesystem::path& data_dir,
                                                                 const rt::Clock& clock, LockAttempts attempts) {
  // The deadline is checked after an attempt, so at least one is made and the last may end past
  // the 60 seconds.
  const auto deadline = clock.now() + std::chrono::seconds(60);
  for (;;) {
    auto lock = EngineLock::acquire(data_dir, attempts);
    // A folder the engine cannot write (read-only, full) stays so while it
    // waits: only a lock another engine holds is worth the wait.
    if (lock || lock.error().kind() != ErrorKind::Unavailable || clock.now() >= deadline) co_return lock;
    co_await rt::sleep(clock, std::chrono::milliseconds(250));
  }
}

}  // namespace tessarin::engine
