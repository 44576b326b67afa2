/*
 * Picks the storage folder for a conversation and guards it with a file lock. choose_store only
 * decides on paths and creates nothing; its result goes to take_lease, which makes the folder,
 * opens the lock file and retries until the lock is taken or the wait is over. The open descriptor
 * then moves into the returned lease, and closing it frees the lock.
 */
#include "harness/cursor/state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::cursor {

std::filesystem::path state_dir(const env::Environment& env) {
  std::filesystem::path dir = env.non_empty(state_dir_env) ? std::filesystem::path(*env.non_empty(state_dir_env))
                                               : home_dir_or_dot(env) / ".tessarin/cursor-state";
  // The store folder is also sent to the shim, and a relative path would be read against that
  // process's own working folder. If the current folder cannot be read, the path stays relative.
  if (dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd / dir;
  }
  return dir;
}

HarnessResult<CursorStore> choose_store(const std::filesystem::path& state, const std::optional<std::string>& resume) {
  if (!resume) {
    auto folder = state / "agents" / new_uuid_string();
    return CursorStore{folder, folder, std::string(lease_file_name), true};
  }
  const std::string& id = *resume;
  // The id becomes a file name under by-agent, so separators and dot names, which would lead out
  // of that folder, are refused before any path is built.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos)
    return harness_fail(HarnessError::protocol("Invalid Cursor session id"));
  auto marker = tessarin::fs::read_file_if_exists(state / "by-agent" / id);
  if (!marker) return harness_fail(HarnessError::io(std::move(marker.error())));
  // No marker means the SDK's own store, so there is no folder to send. The hash gives a lock name
  // of fixed length for any id.
  if (!*marker) return CursorStore{std::nullopt, state / "legacy-locks", bytes::sha256_hex(id) + ".lock", false};
  const std::filesystem::path folder(std::string(text::trim_ascii(**marker)));
  std::error_code ec;
  // Failing here keeps a resume from silently starting on an empty store.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec))
    return harness_fail(HarnessError::protocol(
        "Cursor conversation storage is missing; restore its state directory before resuming"));
  return CursorStore{folder, folder, std::string(lease_file_name), false};
}

namespace {

enum class LockTry { Taken, Busy };

Result<tessarin::fs::UniqueFd> open_lease(const std::filesystem::path& path) {
  // Close-on-exec matters for the lock: flock belongs to the open file, so a child that inherited
  // the descriptor would keep the lease after the engine dropped it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os());
  return tessarin::fs::UniqueFd(fd);
}

Result<LockTry> try_lock(const tessarin::fs::UniqueFd& file) {
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return LockTry::Taken;
  // An interrupted call counts as busy, so the loop in take_lease simply tries again.
  if (errno == EWOULDBLOCK || errno == EINTR) return LockTry::Busy;
  return fail(Error::last_os());
}

Result<void> make_lease_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()));
  // Set explicitly, because the folder may already exist or have been created with wider rights.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

rt::Awaitable<HarnessResult<CursorStoreLease>> take_lease(CursorStore store, const rt::Clock& clock) {
  if (auto made = make_lease_dir(store.lease_dir); !made) co_return harness_fail(HarnessError::io(made.error()));
  auto file = open_lease(store.lease_dir / store.lease_file);
  if (!file) co_return harness_fail(HarnessError::io(std::move(file.error())));
  const auto give_up = clock.now() + lease_wait;
  for (;;) {
    auto tried = try_lock(*file);
    if (!tried) co_return harness_fail(HarnessError::io(std::move(tried.error())));
    if (*tried == LockTry::Taken) co_return CursorStoreLease(std::move(store.store_dir), std::move(*file));
    // Checked after the attempt, so the lock is tried at least once; 5 seconds at 25 ms allow
    // about 200 tries.
    if (clock.now() >= give_up) co_return harness_fail(HarnessError::protocol(std::string(lease_busy_text)));
    co_await rt::sleep(clock, lease_retry);
  }
}

}  // namespace tessarin::harness::cursor
