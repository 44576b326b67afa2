// Locks the engine takes in a user's repository, known as its own by their
// inode so that a start after a crash frees what a dead run took and
// nothing else.
//
// A lock is taken as git takes one (`<name>.lock`, made exclusively), here
// as a hard link of a staged file made beside it (`<name>.carry-<id>…`),
// noted in the engine's data folder by its name, with the engine's pid and
// start ticks, before it is made: no kill leaves a staged file nobody
// knows of. The staged file goes only once the lock was renamed over its
// file or let go, and the note after it. A start removes the staged file of
// a note whose process is gone, and first its lock while that is still a
// link of it; a lock anyone else made stays.
//
// `NotedLocks` does this for the locks a carry of git's ref writes takes
// (git_folder_writes.hpp): notes in `ref-locks/` of the data folder, swept
// at the start. The settings carries (config_carries.hpp) share the
// helpers below. Blocking calls; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::git {

// This process's start ticks (0 where unknown), noted beside its pid.
std::uint64_t own_start_ticks();

// Whether the process a note names still runs: its own locks are its own.
bool noted_by_live_process(std::int64_t pid, std::uint64_t start_ticks);

// A file by its device and inode.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
FileId id_of(const struct stat& st);

// The staged file's identity while it stands at `path` as a regular file.
std::optional<FileId> standing_file(const std::filesystem::path& path);

// Whether `staged` is named as a file staged beside `lock`: in its folder,
// its name that of the locked file followed by `.carry-`.
bool staged_beside(const std::filesystem::path& lock, const std::filesystem::path& staged);

// Removes `lock` while it is a link of `ours`; anything else there stays.
void free_link_of(const std::filesystem::path& lock, FileId ours);

// Called with a staged file's path once it is made, before it is linked as
// its lock; none unless set. For tests that end the engine just then, as a
// kill could.
void set_staged_made_hook(std::function<void(const std::filesystem::path&)> hook);
void staged_made(const std::filesystem::path& staged);

struct NotedLock {
  // The lock and the staged file linked as it, by their full names.
  std::string lock;
  std::string staged;
  // Noted by older engines once the file was made; none (0) now.
  std::uint64_t staged_dev = 0;
  std::uint64_t staged_ino = 0;
  std::int64_t pid = 0;  // the engine that holds it
  std::uint64_t start_ticks = 0;
  friend bool operator==(const NotedLock&, const NotedLock&) = default;
};
TESSARIN_JSON_RECORD(NotedLock, "NotedLock",
  (lock, "lock", required),
  (staged, "staged", required),
  (staged_dev, "stagedDev", required),
  (staged_ino, "stagedIno", required),
  (pid, "pid", required),
  (start_ticks, "startTicks", required));

// Frees what the dead engine of `note` left: its lock while the staged file
// stands and the lock is still its link, then the staged file (a note of
// an older engine names its inode too, which must match). A staged file
// gone means its lock went before it, or was never made. Names that are
// not a lock and a file staged beside it are left alone.
void free_left_lock(const NotedLock& note);

// A lock taken through its folder's descriptor, with what stands for it:
// the staged file and the note, where there are.
struct TakenLock {
  fs::UniqueFd fd;  // open for writing what goes under the lock
  std::string staged;           // its name in the folder; empty where unnoted
  std::filesystem::path note;   // empty where unnoted
};

class NotedLocks {
public:
  explicit NotedLocks(std::filesystem::path folder);

  // Frees what the notes of dead engines name (free_left_lock) and removes
  // those notes; a live engine's note stays. Once, at the start.
  void sweep() const;

  // `lock` (`<name>.lock` in `folder_fd`, the folder at `folder`) taken as a
  // link of a staged file, noted before that file is made. Fails with the
  // errno of the link (EEXIST where a lock is there) or of what came before
  // it; nothing is left.
  Result<TakenLock> take(int folder_fd, const std::filesystem::path& folder, const std::string& lock);

  // What stands for a lock that was renamed over its file or removed.
  static void forget(int folder_fd, const TakenLock& taken);

private:
  std::filesystem::path folder_;
  std::atomic<std::uint64_t> next_id_{0};
};

// The notes the engine's carries take their ref locks under: set by the
// repositories service while it runs (the context owns them); none for
// tools and tests, whose locks are taken unnoted.
void set_noted_locks(std::shared_ptr<NotedLocks> locks);
std::shared_ptr<NotedLocks> noted_locks();

}  // namespace tessarin::engine::git
