// A watch of one folder's own entries (not below it) through the process's
// shared watch, in the form the space watchers take: a ".git" appearing in
// or leaving a space's folder changes the space's git identity.
//
// Blocking (it subscribes through the bridge); the events arrive on the
// bridge's threads.
#pragma once

#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/workspace/space_watchers.hpp"

namespace tessarin::engine::files {

workspace::FolderWatch folder_watch(std::shared_ptr<FsWatchBridge> bridge = FsWatchBridge::global());

}  // namespace tessarin::engine::files
