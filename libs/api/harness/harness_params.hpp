// The params of the methods about this device's agent programs:
// `SetHarnessEnabled`, `ListModels`, `ListSkills` / `ListCommands`, and the
// projects whose own agent settings are on (`SetProjectAgentSettings`, and
// `ProjectAgentSettings`, what it and `GetProjectAgentSettings` answer).
//
// Plain records, declared once with their JSON form; no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::api {

struct SetHarnessEnabledParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  bool enabled = false;
};
TESSARIN_JSON_RECORD(SetHarnessEnabledParams, "SetHarnessEnabledParams",
  (harness, "harness", required),
  (enabled, "enabled", required));

// `force`: ask the agent again instead of serving a recent catalog.
struct ListModelsParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  bool force = false;
};
TESSARIN_JSON_RECORD(ListModelsParams, "ListModelsParams",
  (harness, "harness", required),
  (force, "force", defaulted));

// Where to look for the agent's skills or slash commands: a chat's folder, a
// space (with `path` as one of its checkouts), a folder, or, with none of
// them, the home folder. Both methods read the same record.
struct ListSkillsParams {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;
};
TESSARIN_JSON_RECORD(ListSkillsParams, "Params",
  (harness, "harness", required),
  (chat_id, "chatId", default_absent),
  (space_id, "spaceId", default_absent),
  (path, "path", default_absent));
using ListCommandsParams = ListSkillsParams;

// A project folder of this device (absolute) whose own agent settings the
// user turns on or off.
struct SetProjectAgentSettingsParams {
  std::string path;
  bool enabled = false;
};
TESSARIN_JSON_RECORD(SetProjectAgentSettingsParams, "SetProjectAgentSettingsParams",
  (path, "path", required),
  (enabled, "enabled", required));

// The folders, as they lie on disk, whose agent settings are on.
struct ProjectAgentSettings {
  std::vector<std::string> folders;
};
TESSARIN_JSON_RECORD(ProjectAgentSettings, "ProjectAgentSettings",
  (folders, "folders", required));

}  // namespace tessarin::api
