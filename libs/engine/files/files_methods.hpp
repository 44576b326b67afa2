// The arms of the workspace file methods and the folder picker:
// ListWorkspaceDirectory, ReadWorkspaceFile, ReadWorkspaceImage and
// WriteWorkspaceFile under their own 6-second limits; MoveWorkspaceEntry,
// DeleteWorkspaceEntry and the WatchWorkspaceFiles stream without one;
// ListFolders and ListDrives on threads of their own.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

Result<void> register_files_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<WorkspaceFiles> files);

}  // namespace tessarin::engine::files
