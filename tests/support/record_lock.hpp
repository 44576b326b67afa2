// A read lock held on a file where SQLite keeps a connection's shared lock
// (the database's shared byte range), and another process's look at it:
// what a store's connection loses when the process closes any descriptor
// of the file. Header-only; blocking.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tessarin::test {

inline constexpr off_t shared_lock_start = 0x40000002;
inline constexpr off_t shared_lock_length = 510;

// The file opened and read-locked over the shared range while this lives.
class HeldReadLock {
public:
  explicit HeldReadLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    shared.l_start = shared_lock_start;
    shared.l_len = shared_lock_length;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &shared) == 0;
  }
  HeldReadLock(const HeldReadLock&) = delete;
  HeldReadLock& operator=(const HeldReadLock&) = delete;
  ~HeldReadLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

private:
  int fd_;
  bool held_ = false;
};

// Whether another process finds a read lock on `file` over the shared range.
inline bool another_process_sees_a_lock(const std::filesystem::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = shared_lock_start;
    probe.l_len = shared_lock_length;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether another process (this one) finds `holder`'s read lock on `file`
// over the bytes given: SQLite keeps one on its database's shared range,
// and one on a byte of the shared-memory file, while it has them open.
inline bool holds_read_lock(pid_t holder, const std::filesystem::path& file, off_t start, off_t length) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK && probe.l_pid == holder;
  ::close(fd);
  return held;
}

// Both of the locks a connection of `holder` keeps on the store `database`.
inline bool holds_store_locks(pid_t holder, const std::filesystem::path& database) {
  return holds_read_lock(holder, database, shared_lock_start, shared_lock_length) &&
         holds_read_lock(holder, database.string() + "-shm", 128, 1);
}

}  // namespace tessarin::test
