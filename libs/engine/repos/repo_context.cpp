#include "engine/repos/repo_context.hpp"

#include <mutex>

namespace tessarin::engine::repos {

std::optional<std::string> RootCommitCache::find(const std::string& head) const {
  std::shared_lock lock(mutex_);
  if (auto it = roots_.find(head); it != roots_.end()) return it->second;
  return std::nullopt;
}

void RootCommitCache::insert(std::string head, std::string root) {
  std::unique_lock lock(mutex_);
  if (roots_.size() >= capacity) roots_.clear();
  roots_.insert_or_assign(std::move(head), std::move(root));
}

std::size_t RootCommitCache::size() const {
  std::shared_lock lock(mutex_);
  return roots_.size();
}

RepoContext::RepoContext(std::filesystem::path data_dir_in, std::string device_id_in,
                         WorktreeSettingsStore worktree_settings_in, env::Environment env_in,
                         const rt::Clock& clock_in)
    : data_dir(std::move(data_dir_in)),
      data_folder(DataFolder::of(data_dir)),
      device_id(std::move(device_id_in)),
      worktree_settings(std::move(worktree_settings_in)),
      env(std::move(env_in)),
      clock(clock_in),
      worktree_creations(data_dir / "worktree-creations") {}

}  // namespace tessarin::engine::repos
