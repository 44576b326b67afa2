// The records of `project-actions.json` as the engine open reads them: the
// file (`ProjectActionsFile`: its version and the projects by key), each
// project's stored actions (`StoredProjectActions`) and each action
// (`ProjectAction`, with its icon kind). Every key of an action is
// required: an action without one makes the whole file unreadable, and the
// open then starts with no project actions.
//
// Plain values with their JSON form declared once here; the reader is pure
// and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::dochost {

enum class ProjectActionKind : std::uint8_t { Play, Test, Lint, Configure, Build, Debug };
TESSARIN_JSON_ENUM(ProjectActionKind, (Play, "play"), (Test, "test"), (Lint, "lint"), (Configure, "configure"),
                   (Build, "build"), (Debug, "debug"));

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  ProjectActionKind icon = ProjectActionKind::Play;
  bool run_on_worktree_create = false;
  friend bool operator==(const ProjectAction&, const ProjectAction&) = default;
};
TESSARIN_JSON_RECORD(ProjectAction, "ProjectAction", (id, "id", required), (name, "name", required),
                     (command, "command", required), (icon, "icon", required),
                     (run_on_worktree_create, "runOnWorktreeCreate", required));

struct StoredProjectActions {
  std::string project_root;
  std::vector<ProjectAction> actions;
  friend bool operator==(const StoredProjectActions&, const StoredProjectActions&) = default;
};
TESSARIN_JSON_RECORD(StoredProjectActions, "StoredProjectActions", (project_root, "projectRoot", required),
                     (actions, "actions", defaulted));

// The only version the engine reads.
inline constexpr std::uint32_t project_actions_version = 1;

struct ProjectActionsFile {
  std::uint32_t version = 0;
  // Keyed by an opaque project key; a key given twice keeps its later value.
  std::map<std::string, StoredProjectActions> projects;
  friend bool operator==(const ProjectActionsFile&, const ProjectActionsFile&) = default;
};
TESSARIN_JSON_RECORD(ProjectActionsFile, "ProjectActionsFile", (version, "version", required),
                     (projects, "projects", defaulted));

// Reads the file's text; the error is the reader's text with its position.
Result<ProjectActionsFile> read_project_actions_file(std::string_view text);

}  // namespace tessarin::engine::dochost
