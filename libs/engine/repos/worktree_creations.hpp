// Worktree creations that a stop cut: `git worktree add -b` makes the
// branch and registers the worktree before it checks the files out, and
// its child dies with the engine, so a kill part-way leaves a branch and a
// registered worktree that holds part of the files, or no index, which no
// reply named. Before git starts, the creation is written down in the data
// folder ("worktree-creations/<sha-256 of the folder>.json": repository,
// folder, branch, the commit the branch starts at) and the note is removed
// once the worktree is whole. A note found when the engine opens names a
// creation that never finished: the first use of its repository (a
// creation there, `ListRefs`) removes that worktree and, when it still
// points where it was made and no worktree has it, its branch.
//
// One `WorktreeCreations` lives in the repository context. Its calls are
// safe from any thread; the blocking ones say so. Creations in one
// repository run one at a time (`lock`), so a name checked free stays
// free until its note is written, and a failed creation's leftovers are
// its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/git_runner.hpp"

namespace tessarin::engine::repos {

struct WorktreeCreation {
  std::string repo_path;      // the repository's folder, canonical
  std::string worktree_path;  // the new worktree's folder, as given to git
  std::string branch;         // the new branch's name
  std::string start_commit;   // the commit the branch was made at
  friend bool operator==(const WorktreeCreation&, const WorktreeCreation&) = default;
};
TESSARIN_JSON_RECORD(WorktreeCreation, "WorktreeCreation",
  (repo_path, "repoPath", required),
  (worktree_path, "worktreePath", required),
  (branch, "branch", required),
  (start_commit, "startCommit", required));

class WorktreeCreations {
public:
  // Reads the notes left in `folder` by earlier runs. Blocking.
  explicit WorktreeCreations(std::filesystem::path folder);
  WorktreeCreations(const WorktreeCreations&) = delete;
  WorktreeCreations& operator=(const WorktreeCreations&) = delete;

  // The lock of the repository's creations (its canonical folder).
  rt::Awaitable<rt::LockGuard> lock(const std::string& repo_path);

  // Writes the creation's note and flushes it, before git starts. Blocking.
  Result<void> begin(const WorktreeCreation& creation);
  // Removes the note of a creation that finished or was cleaned up.
  // Blocking; a failure is logged.
  void end(const WorktreeCreation& creation);
  // Whether the folder is that of a creation of this run still under way.
  bool under_way(const std::string& worktree_path) const;

  // Takes the cut creations of the repository (canonical folder) out of
  // those still to clean up.
  std::vector<WorktreeCreation> take_cut(const std::string& repo_path);
  // Whether any cut creation is still to be cleaned up, told without a lock.
  bool any_cut() const { return any_cut_.load(std::memory_order_acquire); }

private:
  std::filesystem::path note_path(const WorktreeCreation& creation) const;

  const std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::vector<WorktreeCreation> cut_;
  std::set<std::string, std::less<>> under_way_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>> locks_;
  std::atomic<bool> any_cut_{false};
};

// Removes what a creation left that never finished: the worktree (forced,
// a lock git left included; an unregistered folder only when empty), then
// git's stale records, then the branch when it is at the commit it was made
// at and no worktree has it checked out. The note goes once all of that
// went through. Git runs confined, on `options`' clock and limits.
rt::Awaitable<void> clean_up_creation(WorktreeCreations& creations, WorktreeCreation creation, GitOptions options);

// Cleans up the cut creations of the repository (canonical folder); the
// caller holds its lock.
rt::Awaitable<void> clean_up_cut_creations(WorktreeCreations& creations, std::string repo_path, GitOptions options);

// The same before the repository at `repo` is read, under its lock; when
// nothing was cut (the usual case) it costs no lock and no file access.
rt::Awaitable<void> clean_up_before_use(WorktreeCreations& creations, std::filesystem::path repo, GitOptions options);

// The repository's canonical folder; none when it cannot be resolved.
rt::Awaitable<std::optional<std::string>> canonical_repo(std::filesystem::path repo);

}  // namespace tessarin::engine::repos
