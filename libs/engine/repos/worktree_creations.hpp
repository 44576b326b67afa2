// Worktree creations that a stop cut: `git worktree add -b` makes the
// branch and registers the worktree before it checks the files out, and
// its child dies with the engine, so a kill part-way leaves a branch and a
// registered worktree that holds part of the files, or no index, which no
// reply named. Before git starts, the creation is written down in the data
// folder ("worktree-creations/<sha-256 of the folder>.json": repository,
// folder, branch, the commit the branch starts at, whether the branch is
// new) and the note is removed once the worktree is whole. A note found
// when the engine opens names a creation that never finished: the first
// use of its repository, through any of its folders (a creation there,
// `ListRefs`), removes what the creation made, and only while nobody
// changed it since; anything else is kept and the note dropped. The same
// sweep also starts on its own when the engine opens (`sweep_cut`), so a
// creation cut in a repository nobody uses again leaves neither its half
// worktree nor the index lock of its killed checkout behind; a use that
// comes first, or during it, waits for it under the repository's lock.
//
// Notes are found by the repository itself, its common git folder, so
// that any linked worktree of it, or its main folder, finds them.
//
// A creation made for a chat's run stays noted, whole, until the chat's
// row naming the worktree is stored: only that row makes the worktree the
// chat's. A start finds such a note beside the registry it loaded
// (`settle_for_chats`): the worktree stays when the chat's stored row
// names it, and is otherwise removed as a cut creation is, whole checkout
// and all.
//
// One `WorktreeCreations` lives in the repository context. Its calls are
// safe from any thread; the blocking ones say so. Creations in one
// repository run one at a time (`lock`), so a name checked free stays
// free until its note is written, and a failed creation's leftovers are
// its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::repos {

struct WorktreeCreation {
  std::string repo_path;      // the folder the creation was asked through, canonical
  std::string worktree_path;  // the new worktree's folder, as given to git
  std::string branch;         // the new branch's name
  std::string start_commit;   // the commit the branch was made at
  // The repository's common git folder, canonical: what the note is found
  // by. Absent in notes of older engines, found by `repo_path` then.
  std::optional<std::string> repository = std::nullopt;
  // No branch of that name was there before: the branch is the creation's.
  bool new_branch = false;
  // The chat whose run asked for the worktree, when one did: the creation
  // ends once that chat's row names it.
  std::optional<std::string> chat = std::nullopt;
  friend bool operator==(const WorktreeCreation&, const WorktreeCreation&) = default;
};
TESSARIN_JSON_RECORD(WorktreeCreation, "WorktreeCreation",
  (repo_path, "repoPath", required),
  (worktree_path, "worktreePath", required),
  (branch, "branch", required),
  (start_commit, "startCommit", required),
  (repository, "repository", optional),
  (new_branch, "newBranch", defaulted),
  (chat, "chatId", default_absent));

// How the engine names a repository: its common git folder (canonical),
// and the folder it was reached through (canonical).
struct RepositoryKey {
  std::string repository;
  std::string folder;
};

class WorktreeCreations {
public:
  // Reads the notes left in `folder` by earlier runs. Blocking.
  explicit WorktreeCreations(std::filesystem::path folder);
  // The sweep must have been stopped (`stop`) first.
  ~WorktreeCreations();
  WorktreeCreations(const WorktreeCreations&) = delete;
  WorktreeCreations& operator=(const WorktreeCreations&) = delete;

  // The lock of the repository's creations (`RepositoryKey::repository`).
  rt::Awaitable<rt::LockGuard> lock(const std::string& repository);

  // Writes the creation's note and flushes it, before git starts. Blocking.
  Result<void> begin(const WorktreeCreation& creation);
  // Removes the note of a creation that finished or was cleaned up or
  // kept. Blocking; a failure is logged (the next start then finds a
  // whole worktree, which it keeps).
  void end(const WorktreeCreation& creation);
  // Whether a note not yet ended (a creation of this run under way, a cut
  // one not yet cleaned up) names the worktree folder or the branch in the
  // repository: neither is to be offered.
  bool noted(const RepositoryKey& key, std::string_view worktree_path, std::string_view branch) const;
  // The note not yet ended of the creation at the worktree folder.
  std::optional<WorktreeCreation> noted_at(std::string_view worktree_path) const;
  // Whether any note is not yet ended, told without a lock.
  bool any_noted() const { return any_noted_.load(std::memory_order_acquire); }

  // Takes the cut creations of the repository out of those still to clean
  // up; their notes stay noted until ended. Taken ones count as still to
  // clean up until `swept` is called once for the take.
  std::vector<WorktreeCreation> take_cut(const RepositoryKey& key);
  void swept();
  // Whether any cut creation is still to be cleaned up, or being cleaned
  // up, told without a lock.
  bool any_cut() const { return any_cut_.load(std::memory_order_acquire); }

  // Starts, on `ex`, the clean-up of every cut creation whose repository
  // still has a folder to reach it through, each under its repository's
  // lock; git runs on `options`. Once.
  void sweep_cut(const rt::Executor& ex, git::GitOptions options);
  // The notes earlier runs left of creations made for a chat, which count
  // as noted but not as cut until this is called (once, with the registry
  // loaded): those whose chat's stored row names the worktree (`named`)
  // are ended, the worktree being the chat's; the others are cut, and swept
  // at once as `sweep_cut` sweeps. Blocking (it removes notes).
  void settle_for_chats(const std::function<bool(const WorktreeCreation&)>& named, const rt::Executor& ex,
                        git::GitOptions options);
  // Ends the sweep; what it did not reach keeps its note for the next start.
  rt::Awaitable<void> stop();

private:
  struct Noted {
    WorktreeCreation creation;
    std::string resolved_folder;  // as git may list it
  };
  std::filesystem::path note_path(const WorktreeCreation& creation) const;
  void note_locked(const WorktreeCreation& creation);
  void spawn_sweep(std::vector<WorktreeCreation> cut, const rt::Executor& ex, git::GitOptions options);

  const std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::vector<WorktreeCreation> cut_;
  std::vector<WorktreeCreation> for_chats_;  // left by earlier runs, not yet settled
  std::vector<Noted> noted_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>> locks_;
  std::size_t sweeping_ = 0;  // takes not yet swept
  bool swept_at_start_ = false;
  std::atomic<bool> any_cut_{false};
  std::atomic<bool> any_noted_{false};
  rt::TaskTracker tasks_;
};

// Removes what a creation left that never finished, when nobody changed
// it since: the worktree when git lists it at the noted folder on the noted
// branch, still at the start commit, its checkout never finished, and
// nothing in it but files of that commit as they are there; a folder git
// does not list only when empty; then git's stale records, then the
// branch when the creation made it, it is still at the start commit and no
// worktree has it. Anything else is kept, with a log line, and the note
// dropped; a look that fails keeps the note for the next start. Git runs
// confined in `through` (a folder of the repository), on `options`' clock
// and limits.
rt::Awaitable<void> clean_up_creation(WorktreeCreations& creations, WorktreeCreation creation,
                                      std::filesystem::path through, git::GitOptions options);

// Cleans up the cut creations of the repository, reached through
// `key.folder`; the caller holds its lock.
rt::Awaitable<void> clean_up_cut_creations(WorktreeCreations& creations, RepositoryKey key, git::GitOptions options);

// The same before the repository at `repo` is read, under its lock; when
// nothing was cut (the usual case) it costs no lock and no file access.
rt::Awaitable<void> clean_up_before_use(WorktreeCreations& creations, std::filesystem::path repo, git::GitOptions options);

// The key of the repository that holds `repo`: its common git folder as
// git names it, and `repo`, both canonical. When git cannot tell, the
// folder stands for the repository; none when the folder cannot be
// resolved.
rt::Awaitable<std::optional<RepositoryKey>> repository_key(std::filesystem::path repo, git::GitOptions options);

}  // namespace tessarin::engine::repos
