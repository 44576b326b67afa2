// The check of a folder the user chose for worktrees, before the choice is
// saved: "~" expanded, absolute, outside any ".git" folder (also after
// links are resolved), created when missing, and proven writable by
// creating and removing a probe file in it.
//
// A blocking call (it creates folders and a file); its handler runs it on a
// thread of its own. No shared state.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::repos {

// The folder's canonical path, or "Choose an absolute folder path on the
// selected device", "Choose a folder outside Git's .git directory", or
// "io: " and the system's error.
Result<std::filesystem::path> prepare_worktree_folder(std::string_view typed, const std::filesystem::path& home);

}  // namespace tessarin::engine::repos
