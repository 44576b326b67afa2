// A ref file of a user's repository written as git writes one: under its
// lock (`<name>.lock`, made exclusively, through the folder's descriptor),
// renamed over the name. In the engine the lock is a noted link of a staged
// file (noted_locks.hpp), so that a start after a kill frees it; where no
// notes are registered (tools, tests) it is made as git makes it.
//
// The steps of a carry of git's ref writes (git_folder_writes.hpp) and of
// whatever finishes one later: take each lock and check what it guards
// first, write after. Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "engine/git/noted_locks.hpp"

namespace tessarin::engine::git {

// A lock file the carry holds: removed when it goes, unless it was renamed
// over its name; then what stands for it (the staged file, the note) goes
// too.
class HeldLock {
public:
  HeldLock(int folder_fd, std::string name, TakenLock taken);
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock();
  int fd() const { return taken_.fd.get(); }
  void close() { taken_.fd.reset(); }
  void placed() { placed_ = true; }

private:
  fs::UniqueFd folder_;
  std::string name_;
  TakenLock taken_;
  bool placed_ = false;
};

// The lock of `path` in its folder `folder_fd`; a lock there already is
// another git's at work (or one a killed git left), refused with a text
// that says so. `doing` words the refusals.
Result<HeldLock> take_lock(int folder_fd, const std::filesystem::path& path, std::string_view doing);

// The bytes of `name` in the folder `at` (`path` names it in errors); none
// where it is missing.
Result<std::optional<std::string>> read_if_there(int at, const std::string& name, const std::filesystem::path& path);

// The lock of `path` in `at`, taken while the file holds `judged` (none:
// while there is no such file); refused, and the lock let go, where it
// changed, came or went meanwhile.
Result<HeldLock> lock_as_judged(int at, const std::filesystem::path& path, const std::optional<std::string>& judged,
                                std::string_view doing);

// `bytes` written at `path` (in its folder `at`) under `lock`, renamed over
// the name (only where none is when `only_new`).
Result<void> place_locked(int at, HeldLock lock, const std::filesystem::path& path, std::string_view bytes,
                          bool only_new, std::string_view doing);

}  // namespace tessarin::engine::git
