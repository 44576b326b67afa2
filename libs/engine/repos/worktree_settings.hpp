// Where chat worktrees go: the user's choice (`WorktreeSettings`, kept in
// worktree-settings.json in the data folder), the default folder
// (.tessarin/worktrees under the home folder) and the environment override
// (TESSARIN_WORKTREES_DIR), and the rule that picks the effective folder.
//
// The store is shared by the whole engine; its settings sit behind a lock
// that readers hold only while they copy them, so every method is safe from
// any thread and never waits on anything but that copy.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/repos/worktree_settings.hpp"
#include "base/error.hpp"

namespace tessarin::engine::repos {

using api::WorktreeSettings;

class WorktreeSettingsStore {
public:
  WorktreeSettingsStore(std::filesystem::path settings_file, std::filesystem::path default_dir,
                        std::optional<std::filesystem::path> override_dir, WorktreeSettings settings);
  // Moves the folders and a copy of the settings taken under the lock; only
  // for handing a new store to its owner.
  WorktreeSettingsStore(WorktreeSettingsStore&& other);
  WorktreeSettingsStore& operator=(WorktreeSettingsStore&&) = delete;
  // The store of an engine: worktree-settings.json in `data_dir` (a missing
  // file gives the defaults; an unreadable or invalid one is set aside as
  // worktree-settings.json.unreadable, with a warning, so that the next save
  // does not silently replace it), the
  // default folder under `home`, and the override when `override_env` (the
  // value of TESSARIN_WORKTREES_DIR) is present and not empty.
  static WorktreeSettingsStore open(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                    const std::optional<std::string>& override_env);

  const std::filesystem::path& settings_file() const noexcept { return settings_file_; }
  const std::filesystem::path& default_dir() const noexcept { return default_dir_; }
  const std::optional<std::filesystem::path>& override_dir() const noexcept { return override_dir_; }

  // A copy of the current settings.
  WorktreeSettings settings() const;
  // Runs `change` on the settings with the lock held (the settings request
  // saves the file inside it, so the file always matches the stored copy).
  void update(const std::function<void(WorktreeSettings&)>& change);
  // Writes `settings` to the file (atomically) and, once it is in place,
  // makes them the stored copy, all under the lock; a failure ("io: " and
  // the system's text) leaves both file and copy as they were. Settings that
  // turn the custom folder off keep the stored folder, not the one they
  // carry (none stays none).
  Result<void> save(WorktreeSettings settings);

private:
  std::filesystem::path settings_file_;
  std::filesystem::path default_dir_;
  std::optional<std::filesystem::path> override_dir_;
  mutable std::mutex mutex_;
  WorktreeSettings settings_;
};

namespace worktree_settings {

// The override when set; else the custom folder when it is in use and
// stored; else the default folder.
std::filesystem::path resolve_dir(const WorktreeSettingsStore& store, const WorktreeSettings& settings);
// resolve_dir of the current settings.
std::filesystem::path effective_dir(const WorktreeSettingsStore& store);

// The file's text: two-space indented, "customDirectory" null when absent,
// ending with a line break.
std::string settings_text(const WorktreeSettings& settings);

}  // namespace worktree_settings

}  // namespace tessarin::engine::repos
