// The RPC arms of the workspace host: Mutate, and the watch streams of the
// registry's views (WatchChats, WatchSpaces, WatchDevices, WatchSessions,
// WatchSidebarPreferences, WatchMeshSettings) with GetMeshSettings.
#pragma once

#include <memory>

#include "engine/dispatch/method_table.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

Result<void> register_workspace_methods(dispatch::MethodTableBuilder& table, MutateServices services);

}  // namespace tessarin::engine::workspace
