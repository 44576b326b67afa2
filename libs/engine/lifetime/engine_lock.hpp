// The engine lock: an exclusive advisory lock on `engine.lock` in the data
// folder, so that at most one engine works on a folder at a time. The system
// drops it when the process ends, however it ends.
//
// acquire() is a plain blocking call (up to about a second while another
// engine holds the lock); the owner is one object, movable and not
// copyable. Destroying it unlocks and closes the descriptor; the file stays.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::engine {

struct LockAttempts {
  int retries = 40;                                  // after the first attempt
  std::chrono::milliseconds pause{25};               // thread sleep between them
};

class EngineLock {
public:
  EngineLock() = default;
  EngineLock(EngineLock&&) noexcept = default;
  EngineLock& operator=(EngineLock&& other) noexcept;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  ~EngineLock() { release(); }

  // Takes the lock and writes this process's id into the file. Another
  // holder for every attempt gives "another tessarin engine is already
  // running on <dir> (pid <pid>); stop it or use a different data dir
  // (TESSARIN_DATA_DIR)", of the Unavailable kind; a file that cannot be
  // opened, an Io error naming the folder and what to do.
  static Result<EngineLock> acquire(const std::filesystem::path& data_dir, LockAttempts attempts = {});

  bool held() const noexcept { return static_cast<bool>(fd_); }
  // Unlocks (retrying on EINTR) and closes; no effect when not held.
  void release() noexcept;

private:
  explicit EngineLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// The start-up rule: while another engine holds the lock, retries acquire()
// every 250 ms of `clock` for up to 60 seconds from the first attempt, then
// gives up with the last failure. Any other failure (a read-only or full data
// folder) is returned at once, naming the folder. The attempts themselves
// block their thread.
rt::Awaitable<Result<EngineLock>> acquire_engine_lock_with_retry(const std::filesystem::path& data_dir,
                                                                 const rt::Clock& clock,
                                                                 LockAttempts attempts = {});

}  // namespace tessarin::engine
