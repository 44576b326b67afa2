/*
 * Keeps the worktree settings as a file plus a copy in memory, and picks the folder in force. open
 * reads the file once; later reads come from the copy, and save replaces both under mutex_. The
 * default and override folders stay fixed while the store is in use, so they are read without the
 * lock.
 */
#include "engine/repos/worktree_settings.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/json/codec.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

WorktreeSettingsStore::WorktreeSettingsStore(std::filesystem::path settings_file, std::filesystem::path default_dir,
                                             std::optional<std::filesystem::path> override_dir,
                                             WorktreeSettings settings)
    : settings_file_(std::move(settings_file)),
      default_dir_(std::move(default_dir)),
      override_dir_(std::move(override_dir)),
      settings_(std::move(settings)) {}

// A mutex cannot be moved, so the new store starts with its own; the settings are copied through
// other.settings(), which takes the other store's lock.
WorktreeSettingsStore::WorktreeSettingsStore(WorktreeSettingsStore&& other)
    : settings_file_(std::move(other.settings_file_)),
      default_dir_(std::move(other.default_dir_)),
      override_dir_(std::move(other.override_dir_)),
      settings_(other.settings()) {}

WorktreeSettingsStore WorktreeSettingsStore::open(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& home,
                                                  const std::optional<std::string>& override_env) {
  auto file = data_dir / "worktree-settings.json";
  auto settings = read_state_file<WorktreeSettings>(file, "tessarin_engine::repos", "worktree settings")
                      .value_or(WorktreeSettings{});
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
  // The mutex is not recursive, so `change` must not call settings(), update() or save() on this
  // store. Nothing is written to disk here.
  std::lock_guard lock(mutex_);
  change(settings_);
}

Result<void> WorktreeSettingsStore::save(WorktreeSettings settings) {
  std::lock_guard lock(mutex_);
  // With "/a" stored, saving {off, "/b"} writes {off, "/a"}, so a folder that went through no
  // check is not kept.
  if (!settings.use_custom_directory && settings.custom_directory) settings.custom_directory = settings_.custom_directory;
  // The file goes first: a failed write returns before settings_ is assigned.
  if (auto written = fs::write_file_atomic(settings_file_, worktree_settings::settings_text(settings)); !written)
    return fail(io_error(written.error()));
  settings_ = settings;
  return {};
}

namespace worktree_settings {

std::string settings_text(const WorktreeSettings& settings) {
  return json::write(settings, json::Format::Pretty) + "\n";
}

// Takes the settings as a parameter so that a caller can resolve the same copy it goes on to show.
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
