// Whether a chat's folder is already a worktree of a given repository, so
// that a run asking for a worktree of that repository reuses it.
//
// Pure file-system reads; blocking but quick.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessarin::engine::sessions {

// The repository of a linked worktree: its ".git" file names
// "<repository>/.git/worktrees/<name>". None for anything else.
std::optional<std::filesystem::path> worktree_main_repo(const std::filesystem::path& folder);

// `folder` is a linked worktree whose repository is the same file as `repo`.
bool is_worktree_of(std::string_view folder, std::string_view repo);

}  // namespace tessarin::engine::sessions
