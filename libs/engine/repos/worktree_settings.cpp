#include "engine/repos/worktree_settings.hpp"

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::repos {

WorktreeSettingsStore::WorktreeSettingsStore(std::filesystem::path settings_file, std::filesystem::path default_dir,
                                             std::optional<std::filesystem::path> override_dir,
                                             WorktreeSettings settings)
    : settings_file_(std::move(settings_file)),
      default_dir_(std::move(default_dir)),
      override_dir_(std::move(override_dir)),
      settings_(std::move(settings)) {}

WorktreeSettingsStore::WorktreeSettingsStore(WorktreeSettingsStore&& other)
    : settings_file_(std::move(other.settings_file_)),
      default_dir_(std::move(other.default_dir_)),
      override_dir_(std::move(other.override_dir_)),
      settings_(other.settings()) {}

WorktreeSettingsStore WorktreeSettingsStore::open(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& home,
                                                  const std::optional<std::string>& override_env) {
  auto file = data_dir / "worktree-settings.json";
  WorktreeSettings settings;
  if (auto text = fs::read_file_if_exists(file); !text) {
    LOG_WARN("tessarin_engine::repos", "worktree settings unreadable; using the defaults", {"error", text.error().chain_text()});
  } else if (*text) {
    if (auto read = json::read<WorktreeSettings>(std::string_view(**text)))
      settings = std::move(*read);
    else
      LOG_WARN("tessarin_engine::repos", "worktree settings invalid; using the defaults", {"error", read.error().chain_text()});
  }
  std::optional<std::filesystem::path> override_dir;
  if (override_env && !override_env->empty()) override_dir = *override_env;
  return WorktreeSettingsStore(std::move(file), home / ".tessarin" / "worktrees", std::move(override_dir),
                               std::move(settings));
}

WorktreeSettings WorktreeSettingsStore::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void WorktreeSettingsStore::update(const std::function<void(WorktreeSettings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
}

namespace worktree_settings {

std::filesystem::path resolve_dir(const WorktreeSettingsStore& store, const WorktreeSettings& settings) {
  if (store.override_dir()) return *store.override_dir();
  if (settings.use_custom_directory && settings.custom_directory) return *settings.custom_directory;
  return store.default_dir();
}

std::filesystem::path effective_dir(const WorktreeSettingsStore& store) {
  return resolve_dir(store, store.settings());
}

}  // namespace worktree_settings

}  // namespace tessarin::engine::repos
