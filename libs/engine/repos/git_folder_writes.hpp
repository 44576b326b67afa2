// What a git that makes, moves or reports git folders (a new worktree, a
// branch move, `worktree list`, `rev-parse` asked for locations) writes and
// says of the common folder when it reads a frozen copy (frozen_config.hpp)
// in place of the real one: its own writes carried to the real folder, its
// answers naming the real folder, never the copy that is removed after it.
//
// - A branch move points the main worktree's HEAD at the new name, and git
//   finds that HEAD in the common folder: it replaces the copy's link by a
//   file, which is put in the real folder's place under git's own lock.
// - A new worktree's admin folder is made in the real `worktrees` (made
//   first, so that the copy links to it); git names it through the copy in
//   the new worktree's `.git` file, which is written again naming the real
//   one.
// - The copy's path in git's standard output is the real folder's.
//
// Blocking calls, except where noted; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/repos/frozen_config.hpp"

namespace tessarin::engine::repos {

// Whether `args` (a git subcommand and its arguments) makes, moves or
// reports the git folders, and so needs the carrying above. Pure.
bool names_git_folders(const std::vector<std::string>& args);

// Makes the real common folder's `worktrees` when `args` adds a worktree
// and it is missing, so that the copy links to it and the new admin folder
// lands in the real one.
Result<void> prepare_git_folder_writes(const std::filesystem::path& common, const std::vector<std::string>& args);

// Carries what the git of `args`, run in `folder`, wrote into the copy
// over to the real common folder (above). Failures name what could not be
// carried; the rest is carried all the same.
Result<void> carry_git_folder_writes(const FrozenCommonDir& frozen, const std::filesystem::path& folder,
                                     const std::vector<std::string>& args);

// `out` with the copy's folder, wherever git printed it, as the real common
// folder: the main worktree's top level for `worktree list`, the folder
// itself for anything else. Pure, but for resolving the two folders' paths.
std::string real_git_folders_in(std::string out, const FrozenCommonDir& frozen, const std::vector<std::string>& args);

}  // namespace tessarin::engine::repos
