// Project actions: the action records as project-actions.json stores them
// (`ProjectActionsFile` of `StoredProjectActions` of `ProjectAction`), the
// content the window submits (`ProjectActionDraft`), the params of
// ListProjectActions, UpsertProjectAction and DeleteProjectAction, and
// their reply (`ProjectActionList`), and the params and replies of
// RunProjectAction and TakeProjectActionSetup. Every key of a stored action is
// required: an action without one makes the whole file unreadable.
//
// Plain values with their JSON form declared once here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

enum class ProjectActionKind : std::uint8_t { Play, Test, Lint, Configure, Build, Debug };
TESSARIN_JSON_ENUM(ProjectActionKind, (Play, "play"), (Test, "test"), (Lint, "lint"), (Configure, "configure"),
                   (Build, "build"), (Debug, "debug"));

struct ProjectActionDraft {
  std::string name;
  std::string command;
  ProjectActionKind icon = ProjectActionKind::Play;
  bool run_on_worktree_create = false;
  friend bool operator==(const ProjectActionDraft&, const ProjectActionDraft&) = default;
};
TESSARIN_JSON_RECORD(ProjectActionDraft, "ProjectActionDraft", (name, "name", required),
                     (command, "command", required), (icon, "icon", required),
                     (run_on_worktree_create, "runOnWorktreeCreate", defaulted));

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

// The only version the engine reads and writes.
inline constexpr std::uint32_t project_actions_version = 1;

struct ProjectActionsFile {
  std::uint32_t version = 0;
  // Keyed by project (space) id, written in ascending order; a key given
  // twice keeps its later value.
  std::map<std::string, StoredProjectActions> projects;
  friend bool operator==(const ProjectActionsFile&, const ProjectActionsFile&) = default;
};
TESSARIN_JSON_RECORD(ProjectActionsFile, "ProjectActionsFile", (version, "version", required),
                     (projects, "projects", defaulted));

// Reads the file's text; the error is the reader's text with its position.
Result<ProjectActionsFile> read_project_actions_file(std::string_view text);

struct ListProjectActionsParams {
  std::string space_id;
};
TESSARIN_JSON_RECORD(ListProjectActionsParams, "ListProjectActionsParams", (space_id, "spaceId", required));

struct UpsertProjectActionParams {
  std::string space_id;
  std::optional<std::string> action_id;
  ProjectActionDraft action;
};
TESSARIN_JSON_RECORD(UpsertProjectActionParams, "UpsertProjectActionParams", (space_id, "spaceId", required),
                     (action_id, "actionId", default_absent), (action, "action", required));

struct DeleteProjectActionParams {
  std::string space_id;
  std::string action_id;
};
TESSARIN_JSON_RECORD(DeleteProjectActionParams, "DeleteProjectActionParams", (space_id, "spaceId", required),
                     (action_id, "actionId", required));

// What the engine shows for a project: its stored actions, the actions of
// its own tessarin.json that can be imported, and what is wrong with that
// file.
struct ProjectActionList {
  std::string space_id;
  std::vector<ProjectAction> actions;
  std::vector<ProjectActionDraft> importable_actions;
  std::optional<std::string> project_file_issue;
  friend bool operator==(const ProjectActionList&, const ProjectActionList&) = default;
};
TESSARIN_JSON_RECORD(ProjectActionList, "ProjectActionList", (space_id, "spaceId", required),
                     (actions, "actions", required), (importable_actions, "importableActions", required),
                     (project_file_issue, "projectFileIssue", optional, write_null));

// A terminal just opened, and a project action started in one.
struct OpenedTerminal {
  std::string id;
  std::string cwd;
  std::string shell;
  friend bool operator==(const OpenedTerminal&, const OpenedTerminal&) = default;
};
TESSARIN_JSON_RECORD(OpenedTerminal, "OpenedTerminal", (id, "id", required), (cwd, "cwd", required),
                     (shell, "shell", required));

struct StartedProjectAction {
  std::string action_id;
  std::string action_name;
  OpenedTerminal terminal;
  friend bool operator==(const StartedProjectAction&, const StartedProjectAction&) = default;
};
TESSARIN_JSON_RECORD(StartedProjectAction, "StartedProjectAction", (action_id, "actionId", required),
                     (action_name, "actionName", required), (terminal, "terminal", required));

// CreateWorktree's reply.
struct CreatedWorktreeReply {
  std::string repo_path;
  std::string path;
  std::string branch;
  std::string name;
  std::optional<std::string> checkout_id;
  std::optional<StartedProjectAction> setup_action;
  std::optional<std::string> setup_error;
  friend bool operator==(const CreatedWorktreeReply&, const CreatedWorktreeReply&) = default;
};
TESSARIN_JSON_RECORD(CreatedWorktreeReply, "CreatedWorktree", (repo_path, "repoPath", required),
                     (path, "path", required), (branch, "branch", required), (name, "name", required),
                     (checkout_id, "checkoutId", default_absent), (setup_action, "setupAction", default_absent),
                     (setup_error, "setupError", default_absent));

// An action run for a chat in a terminal of `cols` by `rows`. The chat is
// one of the space's, or its canvas chat ("space-canvas:" and the space id).
struct RunProjectActionParams {
  std::string space_id;
  std::string chat_id;
  std::string action_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
TESSARIN_JSON_RECORD(RunProjectActionParams, "RunProjectActionParams", (space_id, "spaceId", required),
                     (chat_id, "chatId", required), (action_id, "actionId", required), (cols, "cols", required),
                     (rows, "rows", required));

// The set-up of the worktree that the run command `command_id` made.
struct TakeProjectActionSetupParams {
  std::string chat_id;
  std::string command_id;
};
TESSARIN_JSON_RECORD(TakeProjectActionSetupParams, "TakeProjectActionSetupParams", (chat_id, "chatId", required),
                     (command_id, "commandId", required));

// A set-up that was waiting: the action started for it, or why none could
// be. While none waits the reply is {"ready": false} alone.
struct ProjectActionSetupReply {
  bool ready = true;
  std::optional<StartedProjectAction> setup_action;
  std::optional<std::string> setup_error;
  friend bool operator==(const ProjectActionSetupReply&, const ProjectActionSetupReply&) = default;
};
TESSARIN_JSON_RECORD(ProjectActionSetupReply, "ProjectActionSetupReply", (ready, "ready", required),
                     (setup_action, "setupAction", optional, write_null),
                     (setup_error, "setupError", optional, write_null));

}  // namespace tessarin::api
