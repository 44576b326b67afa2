// Project actions as a project carries them: the validation of an action
// (trimmed name and command, their limits), the project's own tessarin.json
// with its suggested actions, and the listing the window shows (stored
// actions, the file's actions that can be imported, and what is wrong with
// the file).
//
// read_project_config reads the disk synchronously: callers run it on a
// blocking thread. The rest is pure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/repos/project_actions.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::repos {

inline constexpr std::size_t project_file_limit = 262144;
inline constexpr std::size_t project_file_actions = 50;
inline constexpr std::size_t action_name_chars = 80;
inline constexpr std::size_t action_command_bytes = 16384;

// One action of tessarin.json; any other key is an error.
struct ProjectFileAction {
  std::string name;
  std::string command;
  api::ProjectActionKind icon = api::ProjectActionKind::Play;
  bool run_on_worktree_create = false;
};
TESSARIN_JSON_RECORD_WITH(ProjectFileAction, "ProjectFileAction", deny_unknown, (name, "name", required),
                          (command, "command", required), (icon, "icon", required),
                          (run_on_worktree_create, "runOnWorktreeCreate", defaulted));

struct ProjectFile {
  std::vector<ProjectFileAction> actions;
};
TESSARIN_JSON_RECORD_WITH(ProjectFile, "ProjectFile", deny_unknown, (actions, "actions", required));

// The action with its name and command trimmed, or "Action name is
// required", "Action name must not exceed 80 characters", "Action command is
// required", "Action command must not exceed 16384 bytes".
Result<api::ProjectActionDraft> validate_action(api::ProjectActionDraft action);

// The listing of a project: `stored` as given, the importable actions of
// `root`/tessarin.json (valid ones not already stored by command, or by name
// in lower case), and the file's issue ("Invalid tessarin.json: ...").
// Never fails.
api::ProjectActionList read_project_config(std::string project_id, const std::filesystem::path& root,
                                           std::vector<api::ProjectAction> stored);

}  // namespace tessarin::engine::repos
