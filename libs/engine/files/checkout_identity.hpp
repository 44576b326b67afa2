// The git checkout that holds a folder, found in-process (libgit2's
// repository discovery) instead of by running git: its top-level folder,
// its git folder (a linked worktree's own) and the checkout id made from
// them exactly as `repos::git_root` makes it. Target resolution runs on
// every workspace file request, so a git process there would cost more
// than the request's own work.
//
// Blocking (it reads the file system); no shared state; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::files {

// Nothing when the folder is not inside a git working tree.
std::optional<repos::GitCheckout> discover_checkout(std::string_view device_id, const std::filesystem::path& folder);

}  // namespace tessarin::engine::files
