// The records of `project-actions.json` as the engine open reads them: the
// file (`ProjectActionsFile`: its version and the projects by key), each
// project's stored actions (`StoredProjectActions`) and each action
// (`ProjectAction`, with its icon kind). They are declared once, with the
// project action params and replies, in api/repos/project_actions.hpp;
// the chat document host names them here.
#pragma once

#include "api/repos/project_actions.hpp"

namespace tessarin::engine::dochost {

using api::project_actions_version;
using api::ProjectAction;
using api::ProjectActionKind;
using api::ProjectActionsFile;
using api::read_project_actions_file;
using api::StoredProjectActions;

}  // namespace tessarin::engine::dochost
