#include "engine/agent_accounts/claude_refresh_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <boost/asio/this_coro.hpp>

namespace tessarin::engine::agent_accounts {

std::vector<std::filesystem::path> claude_refresh_lock_paths(const std::filesystem::path& config_dir) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(config_dir, ec);
  if (ec) resolved = config_dir;
  return {std::filesystem::path(resolved.string() + ".lock"), config_dir / ".oauth_refresh.lock"};
}

ClaudeLoginLock& ClaudeLoginLock::operator=(ClaudeLoginLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    keep_alive_ = std::move(other.keep_alive_);
    other.held_.clear();
  }
  return *this;
}

void ClaudeLoginLock::release() {
  if (keep_alive_) keep_alive_.abort();
  keep_alive_ = {};
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) ::rmdir(it->c_str());
  held_.clear();
}

namespace {

// The folder's age by its modification time on the wall clock; nothing when
// it cannot be read (which counts as stale).
std::optional<std::int64_t> age_ms(const std::filesystem::path& dir, const rt::Clock& clock) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return clock.wall_ms() - mtime_ms;
}

void touch(const std::filesystem::path& dir, std::int64_t wall_ms) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = wall_ms / 1000;
  times[1].tv_nsec = (wall_ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

enum class Pass { held, lost };

// One pass over the two folders: both held, or none and why.
Result<Pass> take_pass(const std::vector<std::filesystem::path>& paths, std::vector<std::filesystem::path>& held, const rt::Clock& clock) {
  for (const auto& path : paths) {
    if (::mkdir(path.c_str(), 0777) == 0) {
      held.push_back(path);
      continue;
    }
    int err = errno;
    if (err == EEXIST) {
      auto age = age_ms(path, clock);
      if (age && *age < std::chrono::duration_cast<std::chrono::milliseconds>(claude_lock_stale_age).count())
        return Pass::lost;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (::mkdir(path.c_str(), 0777) == 0) {
        held.push_back(path);
        continue;
      }
      err = errno;
      if (err == EEXIST) return Pass::lost;
    }
    return fail(Error::io(err));
  }
  return Pass::held;
}

void give_back(std::vector<std::filesystem::path>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) ::rmdir(it->c_str());
  held.clear();
}

rt::Awaitable<void> keep_fresh(std::vector<std::filesystem::path> dirs, const rt::Clock& clock) {
  for (;;) {
    co_await rt::sleep(clock, claude_lock_keep_alive);
    for (const auto& dir : dirs) touch(dir, clock.wall_ms());
  }
}

Error lock_failed(const Error& cause) { return Error("Couldn't lock Claude Code's login: " + cause.message()); }

}  // namespace

rt::Awaitable<Result<ClaudeLoginLock>> lock_claude_login(std::filesystem::path config_dir, const rt::Clock& clock,
                                                         rt::Executor executor) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) co_return std::unexpected(lock_failed(Error::io(ec)));
  const auto paths = claude_refresh_lock_paths(config_dir);
  const auto deadline = clock.now() + claude_lock_deadline;
  for (;;) {
    std::vector<std::filesystem::path> held;
    auto pass = take_pass(paths, held, clock);
    if (!pass) {
      give_back(held);
      co_return std::unexpected(lock_failed(pass.error()));
    }
    if (*pass == Pass::held) {
      if (!executor) executor = co_await boost::asio::this_coro::executor;
      auto keep_alive = rt::spawn(executor, keep_fresh(held, clock));
      co_return ClaudeLoginLock(std::move(held), std::move(keep_alive));
    }
    give_back(held);
    if (clock.now() >= deadline)
      co_return std::unexpected(Error(ErrorKind::Unavailable, "Claude Code is still saving a refreshed login — try again in a moment."));
    co_await rt::sleep(clock, claude_lock_pause);
  }
}

}  // namespace tessarin::engine::agent_accounts
