// Claude Code's own refresh lock, taken by the engine before it reads or
// rewrites Claude Code's live login: two lock folders ("<config>.lock" of
// the resolved config folder, and ".oauth_refresh.lock" inside it), held
// while they exist, respected while younger than 20 seconds. A holder
// touches them every 2 seconds so they never look stale while it works.
//
// `lock_claude_login` waits on the injected clock without blocking a thread.
// A guard belongs to one caller; releasing it (or dropping it) stops the
// keep-alive task and removes the folders in reverse order. Callers take the
// accounts lock first and release this one first.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr auto claude_lock_deadline = std::chrono::seconds(45);
inline constexpr auto claude_lock_pause = std::chrono::milliseconds(150);
inline constexpr auto claude_lock_stale_age = std::chrono::seconds(20);
inline constexpr auto claude_lock_keep_alive = std::chrono::seconds(2);

// The two lock folders, in the order they are taken.
std::vector<std::filesystem::path> claude_refresh_lock_paths(const std::filesystem::path& config_dir);

class ClaudeLoginLock {
public:
  ClaudeLoginLock() = default;
  ClaudeLoginLock(std::vector<std::filesystem::path> held, rt::JoinHandle<void> keep_alive)
      : held_(std::move(held)), keep_alive_(std::move(keep_alive)) {}
  ClaudeLoginLock(ClaudeLoginLock&& other) noexcept = default;
  ClaudeLoginLock& operator=(ClaudeLoginLock&& other) noexcept;
  ClaudeLoginLock(const ClaudeLoginLock&) = delete;
  ClaudeLoginLock& operator=(const ClaudeLoginLock&) = delete;
  ~ClaudeLoginLock() { release(); }

  void release();
  bool held() const { return !held_.empty(); }

private:
  std::vector<std::filesystem::path> held_;
  rt::JoinHandle<void> keep_alive_;
};

// Fails with "Claude Code is still saving a refreshed login — try again in a
// moment." when the deadline passes, or "Couldn't lock Claude Code's login:
// <cause>" for any other failure. The keep-alive task runs on `executor`,
// or on the caller's when none is given.
rt::Awaitable<Result<ClaudeLoginLock>> lock_claude_login(std::filesystem::path config_dir, const rt::Clock& clock,
                                                         rt::Executor executor);

}  // namespace tessarin::engine::agent_accounts
