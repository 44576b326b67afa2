// Where chat worktrees go: the stored choice (`WorktreeSettings`, the
// params of SetWorktreeSettings and the content of worktree-settings.json)
// and the view that GetWorktreeSettings and SetWorktreeSettings answer.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

struct WorktreeSettings {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;
  friend bool operator==(const WorktreeSettings&, const WorktreeSettings&) = default;
};
TESSARIN_JSON_RECORD(WorktreeSettings, "WorktreeSettings", (use_custom_directory, "useCustomDirectory", defaulted),
                     (custom_directory, "customDirectory", optional, write_null));

struct WorktreeSettingsView {
  WorktreeSettings settings;
  std::string default_directory;
  std::string effective_directory;
  std::optional<std::string> environment_override;
  friend bool operator==(const WorktreeSettingsView&, const WorktreeSettingsView&) = default;
};
TESSARIN_JSON_RECORD(WorktreeSettingsView, "WorktreeSettingsView", (settings, "settings", required),
                     (default_directory, "defaultDirectory", required),
                     (effective_directory, "effectiveDirectory", required),
                     (environment_override, "environmentOverride", optional, write_null));

}  // namespace tessarin::api
