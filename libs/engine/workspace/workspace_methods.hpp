// The RPC arms of the workspace host: Mutate, and the watch streams of the
// registry's views (WatchChats, WatchSpaces, WatchDevices, WatchSessions,
// WatchSidebarPreferences, WatchMeshSettings) with GetMeshSettings.
//
// The streams of whole lists (chats, spaces, devices, sessions) send each
// watcher at most one list per `list_item_spacing`, the newest: a burst of
// changes costs one list of 1,000 chats, not one per change, while every
// change is published, and its call answered, as soon as it is stored.
#pragma once

#include <chrono>
#include <memory>

#include "engine/dispatch/method_table.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

inline constexpr std::chrono::milliseconds list_item_spacing{2};

Result<void> register_workspace_methods(dispatch::MethodTableBuilder& table, MutateServices services);

}  // namespace tessarin::engine::workspace
