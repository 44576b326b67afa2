// The live watch of a followed checkout through the process's file-change
// bridge: any change but a read in its work tree, or in the few entries of
// its git folder that change what a diff shows, nudges the checkout's
// publisher. The work tree is watched without its git folder; one of more
// than 8,000 folders (the git folder not counted) is not watched live, and
// its edits ride the repair tick. The git folder is watched through the
// folders that change what a diff or the untracked listing shows, however
// many objects or LFS files it holds: its own entries (HEAD, index; a
// linked worktree's git folder is its own), its common folder's
// (packed-refs, config, the main worktree's HEAD), `info` (exclude), the
// refs below it, and the entries and refs of every submodule's git folder
// below `modules`; the refs and modules within one budget of 8,000 folders.
//
// The factory's handles may be made and dropped from any thread; making
// one walks folders, so it runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/diffs/diff_sync.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"

namespace tessarin::engine::diffs {

inline constexpr std::size_t most_watched_folders = 8000;

// Whether `folder` holds more than 8,000 folders at any depth (links not
// followed, `left_out` and what lies below it not counted); the count
// stops as soon as it passes. Blocking.
bool tree_too_large(const std::filesystem::path& folder,
                    const std::optional<std::filesystem::path>& left_out = std::nullopt);

// A TreeWatchFactory over `bridge`.
TreeWatchFactory bridge_tree_watch(std::shared_ptr<files::FsWatchBridge> bridge);

}  // namespace tessarin::engine::diffs
