/*
 * Builds the shared repository context and holds the code behind its root commit cache, folder
 * resolving and refusal of writes. The cache takes a shared lock to read and an exclusive one to
 * change. The context's stores of notes and locks all sit under the data folder.
 */
#include "engine/repos/repo_context.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/env/millis.hpp"
#include "base/runtime/blocking.hpp"

namespace tessarin::engine::repos {

std::optional<std::string> RootCommitCache::find(const std::string& head) const {
  std::shared_lock lock(mutex_);
  // Returns a copy made under the lock, so a later clear cannot pull the text from under the
  // caller.
  if (auto it = roots_.find(head); it != roots_.end()) return it->second;
  return std::nullopt;
}

void RootCommitCache::insert(std::string head, std::string root) {
  std::unique_lock lock(mutex_);
  // Tested before the insert, so the map never grows past 4096: at 4096 entries it is emptied and
  // then holds one, even if `head` was among them.
  if (roots_.size() >= capacity) roots_.clear();
  roots_.insert_or_assign(std::move(head), std::move(root));
}

std::size_t RootCommitCache::size() const {
  std::shared_lock lock(mutex_);
  return roots_.size();
}

namespace {

rt::Duration write_limit(const env::Environment& env) {
  if (auto ms = env::positive_millis(env, "TESSARIN_TEST_GIT_WRITE_LIMIT_MS")) return *ms;
  return git::git_time_limit;
}

}  // namespace

rt::Awaitable<std::filesystem::path> resolved_folder(std::filesystem::path folder) {
  // Captures a copy, so `folder` is still there to fall back on when run_blocking yields no value.
  auto resolve = [folder] {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    return ec ? folder : canonical;
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  co_return resolved ? std::move(*resolved) : std::move(folder);
}

// Members are initialised in the header's order, not this list's: data_dir and env must stay
// declared before the members built from them, which read the members because the parameters have
// been moved from.
RepoContext::RepoContext(std::filesystem::path data_dir_in, std::string device_id_in,
                         WorktreeSettingsStore worktree_settings_in, env::Environment env_in,
                         const rt::Clock& clock_in)
    : data_dir(std::move(data_dir_in)),
      data_folder(DataFolder::of(data_dir)),
      device_id(std::move(device_id_in)),
      worktree_settings(std::move(worktree_settings_in)),
      env(std::move(env_in)),
      clock(clock_in),
      worktree_creations(data_dir / "worktree-creations"),
      alone_children(data_dir / "running-gits", clock_in),
      config_carries(std::make_shared<git::ConfigCarries>(data_dir / "config-carries", env, clock_in)),
      ref_locks(std::make_shared<git::NotedLocks>(data_dir / "ref-locks")),
      branch_moves(std::make_shared<git::BranchMoves>(data_dir / "branch-moves", env)),
      tree_write_limit(write_limit(env)) {}

std::optional<std::string> RepoContext::left_git_refusal(const std::filesystem::path& path) const {
  auto note = alone_children.holding(path);
  if (!note) return std::nullopt;
  return fmt::format("The engine's {} (process {}) is still writing this checkout ({}); try again once it has ended",
                     note->what, note->pid, note->holds);
}

}  // namespace tessarin::engine::repos
