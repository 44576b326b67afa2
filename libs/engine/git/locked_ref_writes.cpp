/*
 * Replaces a ref file by filling its lock file and renaming that over the name. A HeldLock comes
 * from take_lock, or from lock_as_judged when the old content matters, and is handed to
 * place_locked, which uses it up. On each path that ends without the rename, the HeldLock's
 * destructor removes the lock.
 */
#include "engine/git/locked_ref_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::engine::git {

// Keeps its own duplicate of the folder's descriptor, so the lock can still be removed after the
// caller has closed its one.
HeldLock::HeldLock(int folder_fd, std::string name, TakenLock taken)
    : folder_(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)), taken_(std::move(taken)) {}

HeldLock::~HeldLock() {
  // A moved-from HeldLock has given its descriptor away and must not remove the lock its successor
  // holds.
  if (!folder_) return;
  // After the rename the lock's name is free again and may already be another git's lock, so it is
  // left alone then. Otherwise the lock goes before its staged file and note, by which a later
  // sweep would know it.
  if (!placed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  NotedLocks::forget(folder_.get(), taken_);
}

Result<HeldLock> take_lock(int folder_fd, const std::filesystem::path& path, std::string_view doing) {
  const auto lock = path.filename().string() + ".lock";
  // Starts as a success with no descriptor, for the unnoted branch to fill in or turn into a
  // failure.
  Result<TakenLock> taken = TakenLock{};
  if (auto notes = noted_locks()) {
    taken = notes->take(folder_fd, path.parent_path(), lock);
  } else {
    taken->fd = fs::UniqueFd(::openat(folder_fd, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!taken->fd) taken = fail(Error::last_os());
  }
  if (taken) return HeldLock(folder_fd, lock, std::move(*taken));
  if (taken.error().code() == std::errc::file_exists)
    return fail(fmt::format("cannot {}: {}.lock exists: another git seems to be writing it; once it ended (or, "
                            "if none runs, once the file is removed), try again",
                            doing, path.string()));
  return fail(std::move(taken.error()).context(fmt::format("cannot {}: cannot create {}.lock", doing, path.string())));
}

Result<std::optional<std::string>> read_if_there(int at, const std::string& name, const std::filesystem::path& path) {
  auto bytes = fs::read_regular_beneath(at, name);
  if (bytes) return std::optional(std::move(*bytes));
  // A missing file gives an empty optional and an empty file an empty string, so lock_as_judged
  // tells the two apart.
  if (bytes.error().kind == fs::RegularFailure::missing) return std::optional<std::string>();
  return fail(std::move(bytes.error().error).context(fmt::format("cannot read {}", path.string())));
}

Result<HeldLock> lock_as_judged(int at, const std::filesystem::path& path, const std::optional<std::string>& judged,
                                std::string_view doing) {
  auto lock = take_lock(at, path, doing);
  if (!lock) return fail(std::move(lock.error()));
  // Read only once the lock is held: a git that honours the lock can no longer change the file
  // between this check and the rename.
  auto now = read_if_there(at, path.filename().string(), path);
  if (!now) return fail(std::move(now.error()));
  if (*now != judged)
    return fail(fmt::format("cannot {}: {} changed meanwhile, and is left as it is", doing, path.string()));
  return std::move(*lock);
}

Result<void> place_locked(int at, HeldLock lock, const std::filesystem::path& path, std::string_view bytes,
                          bool only_new, std::string_view doing) {
  const auto name = path.filename().string();
  auto written = fs::write_all(lock.fd(), bytes);
  lock.close();
  // The rename runs only after a complete write, so a partly written lock never replaces the ref.
  // With RENAME_NOREPLACE a name that exists fails with EEXIST, worded separately below.
  if (written && ::renameat2(at, (name + ".lock").c_str(), at, name.c_str(), only_new ? RENAME_NOREPLACE : 0) == 0) {
    lock.placed();
    return {};
  }
  auto error = written ? Error::last_os() : std::move(written.error());
  if (error.code() == std::errc::file_exists) return fail(fmt::format("cannot {}: {} exists already", doing, path.string()));
  return fail(std::move(error).context(fmt::format("cannot {}: cannot write {}", doing, path.string())));
}

}  // namespace tessarin::engine::git
