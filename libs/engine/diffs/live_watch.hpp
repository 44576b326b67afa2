// The live watch of a followed checkout through the process's file-change
// bridge: any change but a read under the checkout (or its git folder)
// nudges the checkout's publisher. A tree of more than 8,000 folders is not
// watched live: only its git folder is, and its edits ride the repair tick.
//
// The factory's handles may be made and dropped from any thread; making
// one walks folders, so it runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/diffs/diff_sync.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"

namespace tessarin::engine::diffs {

inline constexpr std::size_t most_watched_folders = 8000;

// Whether `folder` holds more than 8,000 folders at any depth (links not
// followed); the count stops as soon as it passes. Blocking.
bool tree_too_large(const std::filesystem::path& folder);

// A TreeWatchFactory over `bridge`.
TreeWatchFactory bridge_tree_watch(std::shared_ptr<files::FsWatchBridge> bridge);

}  // namespace tessarin::engine::diffs
