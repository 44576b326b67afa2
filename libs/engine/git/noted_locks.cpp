/*
 * Takes lock files that a later start can recognise and free after a kill. NotedLocks::take writes
 * a note, makes a staged file and links it as the lock; forget removes the staged file and the
 * note once the lock is renamed or gone. sweep goes through the notes of processes that no longer
 * run and frees what still stands. The order of these steps matters throughout: the note is
 * written first and removed last, so a kill at any point between leaves something to find the rest
 * by. The registered NotedLocks and the test hook are process-wide, each behind its own mutex.
 */
#include "engine/git/noted_locks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "harness/process/process_table.hpp"

namespace tessarin::engine::git {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

// Only a reference: the repository context owns the notes, and a static
// owner would outlive the runtime.
std::mutex locks_mu;
std::weak_ptr<NotedLocks>& current_locks() {
  static std::weak_ptr<NotedLocks> locks;
  return locks;
}

}  // namespace

// A pid can be reused after its process ends; the start ticks beside it tell the old process from
// the new one.
std::uint64_t own_start_ticks() { return harness::process::start_ticks(::getpid()).value_or(0); }

bool noted_by_live_process(std::int64_t pid, std::uint64_t start_ticks) {
  return pid > 0 && harness::process::is_same_process(static_cast<pid_t>(pid), start_ticks);
}

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Uses lstat, so a symbolic link at the path counts as no file, even if it leads to a regular one.
std::optional<FileId> standing_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return id_of(st);
}

bool staged_beside(const std::filesystem::path& lock, const std::filesystem::path& staged) {
  const auto file = lock.stem().native();
  return lock.extension() == ".lock" && !file.empty() && staged.parent_path() == lock.parent_path() &&
         staged.filename().native().starts_with(file + ".carry-");
}

// While the staged file stands, its inode number cannot pass to a new file, so a lock someone else
// made under this name compares unequal.
void free_link_of(const std::filesystem::path& lock, FileId ours) {
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0 && id_of(st) == ours) ::unlink(lock.c_str());
}

void free_left_lock(const NotedLock& note) {
  const std::filesystem::path lock(note.lock), staged(note.staged);
  if (!staged_beside(lock, staged)) return;
  // The file standing at the noted name (an older engine noted its inode
  // too, once it had made it).
  const auto ours = standing_file(staged);
  // A noted inode of 0 means none was recorded, and whatever regular file stands at the staged
  // name is taken as ours.
  if (!ours || (note.staged_ino != 0 && *ours != FileId{note.staged_dev, note.staged_ino})) return;
  // The lock goes first: with the staged file gone, a sweep after another kill could no longer
  // prove the lock ours.
  free_link_of(lock, *ours);
  ::unlink(staged.c_str());
}

NotedLocks::NotedLocks(std::filesystem::path folder) : folder_(std::move(folder)) {}

void NotedLocks::sweep() const {
  // What a kill cut in the middle of a note's write.
  fs::remove_left_temporaries(folder_);
  std::error_code ec;
  // A folder that cannot be opened, such as one not made yet, sets ec and ends the loop before its
  // first round.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto loaded = fs::load_state_file<NotedLock>(it->path());
    if (loaded.set_aside)
      LOG_WARN(log_target, "an unreadable note of a lock taken in a repository was set aside",
               {"file", it->path().native()}, {"error", loaded.set_aside->reason.message()});
    if (!loaded.found || noted_by_live_process(loaded.value.pid, loaded.value.start_ticks)) continue;
    // Freed before the note is unlinked, so a kill in between leaves the note for the next sweep.
    free_left_lock(loaded.value);
    ::unlink(it->path().c_str());
  }
}

Result<TakenLock> NotedLocks::take(int folder_fd, const std::filesystem::path& folder, const std::string& lock) {
  const auto ticks = own_start_ticks();
  // For example 812-5560-0: pid and start ticks set processes apart, the counter sets apart the
  // locks of one process. The note is then 812-5560-0.json.
  const auto id = fmt::format("{}-{}-{}", ::getpid(), ticks, next_id_.fetch_add(1));
  // Named after the locked file, and ending as a lock does, so that git
  // reads no ref in it.
  const std::string_view file = std::string_view(lock).substr(0, lock.ends_with(".lock") ? lock.size() - 5 : lock.size());
  // The lock main.lock gives the staged name main.carry-812-5560-0.lock, the form staged_beside
  // checks for.
  const auto staged = fmt::format("{}.carry-{}.lock", file, id);
  TakenLock taken{fs::UniqueFd(), staged, folder_ / (id + ".json")};
  // Noted before the staged file is made, so that no kill leaves one a
  // start does not know of: a start removes the staged file standing at
  // the noted name, and the lock while it is that file's link.
  const NotedLock note{.lock = (folder / lock).native(),
                       .staged = (folder / staged).native(),
                       .staged_dev = 0,
                       .staged_ino = 0,
                       .pid = ::getpid(),
                       .start_ticks = ticks};
  if (auto made = fs::create_private_folders(folder_); !made)
    return fail(std::move(made.error()).context("cannot note the lock it takes"));
  if (auto written = fs::write_private_file(taken.note, json::write(note)); !written)
    return fail(std::move(written.error()).context("cannot note the lock it takes"));
  // Mode 0666 is narrowed by the umask, as for an ordinary new file; this inode becomes the ref
  // file itself after the rename.
  taken.fd = fs::UniqueFd(::openat(folder_fd, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!taken.fd) {
    // The errno is saved before unlink can overwrite it.
    auto error = Error::last_os().context(fmt::format("cannot create {}", (folder / staged).string()));
    ::unlink(taken.note.c_str());
    return fail(std::move(error));
  }
  staged_made(folder / staged);
  // link() fails with EEXIST if the name is taken, which makes this step as exclusive as an open
  // with O_EXCL. Descriptor and lock name then refer to the same inode, so what is written through
  // taken.fd is the lock's content.
  if (::linkat(folder_fd, staged.c_str(), folder_fd, lock.c_str(), 0) != 0) {
    auto error = Error::last_os();
    forget(folder_fd, taken);
    return fail(std::move(error));
  }
  return taken;
}

void NotedLocks::forget(int folder_fd, const TakenLock& taken) {
  // Empty names mark a lock taken without notes, for which there is nothing to remove here.
  if (!taken.staged.empty()) ::unlinkat(folder_fd, taken.staged.c_str(), 0);
  if (!taken.note.empty()) ::unlink(taken.note.c_str());
}

namespace {

std::mutex hook_mu;
std::function<void(const std::filesystem::path&)>& made_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

}  // namespace

void set_staged_made_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hook_mu);
  made_hook() = std::move(hook);
}

void staged_made(const std::filesystem::path& staged) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(hook_mu);
    // Copied out so that the hook runs without hook_mu held, and may itself call
    // set_staged_made_hook without a deadlock.
    hook = made_hook();
  }
  if (hook) hook(staged);
}

void set_noted_locks(std::shared_ptr<NotedLocks> locks) {
  std::lock_guard lock(locks_mu);
  current_locks() = std::move(locks);
}

std::shared_ptr<NotedLocks> noted_locks() {
  std::lock_guard lock(locks_mu);
  // The returned pointer keeps the notes alive while the caller uses them. Once their owner has
  // let go it is null, and take_lock makes a plain lock instead.
  return current_locks().lock();
}

}  // namespace tessarin::engine::git
