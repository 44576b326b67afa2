// RepoContext: the engine-wide repository context, built once when the
// engine opens and shared by reference (std::shared_ptr) for its lifetime:
// the data folder and its fence, this device's id, the worktree settings
// store, the notes of worktree creations, the gits left to finish alone,
// the settings carries waiting for a repository's config lock and the hold that keeps saves out of a checkout, the cache of root commits,
// the engine's environment, the clock of git's time limits, and the threads
// of the checks that may hang.
//
// The device id and folders never change after construction; the store and
// the cache lock themselves. Safe for concurrent use from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/threads.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/git/branch_moves.hpp"
#include "engine/git/config_carries.hpp"
#include "engine/git/noted_locks.hpp"
#include "engine/repos/data_folder.hpp"
#include "harness/process/alone_children.hpp"
#include "engine/repos/worktree_creations.hpp"
#include "engine/repos/worktree_settings.hpp"

namespace tessarin::engine::repos {

// HEAD commit id to the root commit that its first-parent chain ends at.
// Bounded by emptying: an insert that finds `capacity` entries or more
// clears the map first.
class RootCommitCache {
public:
  static constexpr std::size_t capacity = 4096;
  std::optional<std::string> find(const std::string& head) const;
  void insert(std::string head, std::string root);
  std::size_t size() const;

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> roots_;
};

// `folder` resolved (links and "..": as the saves name their files), or as
// given when it cannot be; off the runtime's workers.
rt::Awaitable<std::filesystem::path> resolved_folder(std::filesystem::path folder);

struct RepoContext {
  RepoContext(std::filesystem::path data_dir, std::string device_id, WorktreeSettingsStore worktree_settings,
              env::Environment env, const rt::Clock& clock);
  RepoContext(const RepoContext&) = delete;
  RepoContext& operator=(const RepoContext&) = delete;

  const std::filesystem::path data_dir;
  // The data folder's fenced part, which no request on a checkout reads.
  const DataFolder data_folder;
  // The text of the data folder's device-id file.
  const std::string device_id;
  WorktreeSettingsStore worktree_settings;
  // Filled by lookups through a const context; it locks itself.
  mutable RootCommitCache root_commits;
  // The engine's environment: the home folder behind "~", the token of the
  // hosting service.
  const env::Environment env;
  // Times git's runs; must outlive the context.
  const rt::Clock& clock;
  // The notes of worktree creations under way, and those a stop cut (read
  // when the context is made).
  mutable WorktreeCreations worktree_creations;
  // The gits that write a checkout to their end (a switch, a discard), this
  // run's and those an earlier run left running ("running-gits" in the
  // data folder). Resumed and stopped by the repositories service.
  mutable harness::process::AloneChildren alone_children;
  // The settings gits wrote, carried into their repositories' config files
  // ("config-carries" in the data folder): resumed before the gits above,
  // so that what a dead run left is freed before anything is carried again.
  const std::shared_ptr<git::ConfigCarries> config_carries;
  // The locks the carries of git's ref writes take in repositories, each
  // noted ("ref-locks" in the data folder): swept with the carries above,
  // so that a lock a dead run left goes before any git runs.
  const std::shared_ptr<git::NotedLocks> ref_locks;
  // The branch moves under way ("branch-moves" in the data folder): those
  // a dead run cut are settled right after the locks above are freed, and
  // their notes kept until the sessions stamp the chats' rows.
  const std::shared_ptr<git::BranchMoves> branch_moves;
  // The time limit of a branch switch's checkout: git's own, or
  // TESSARIN_TEST_GIT_WRITE_LIMIT_MS (milliseconds; for crash tests only).
  const rt::Duration tree_write_limit;
  // The checkout's folder held against the workspace files' saves, as
  // canonical as they name it; bound by the workspace files (none without
  // them: nothing then saves).
  using CheckoutHold = std::function<rt::Awaitable<std::optional<rt::WriteGuard>>(std::filesystem::path)>;
  mutable graph::LateLink<CheckoutHold> checkout_hold;

  // The refusal of a write into `path` (canonical) while a git left to
  // finish alone still writes the checkout that holds it; none when none
  // does.
  std::optional<std::string> left_git_refusal(const std::filesystem::path& path) const;

  // The folder of project-less chats: "scratch" in the data folder.
  std::filesystem::path scratch_root() const { return data_dir / "scratch"; }

  // Path probes and folder checks, which may hang on a dead network mount.
  // The context's end waits for them as long as a caller waits for one's
  // answer at most; past that they hold only their own copies. Last, so it
  // goes first.
  mutable rt::ThreadGroup threads{std::chrono::seconds(6)};
};

}  // namespace tessarin::engine::repos
