// Where a chat without a project runs, and which repository a linked git
// worktree belongs to: what the row writers decide a new chat's folder and
// space with.
//
// Pure functions, except the two that read the file system (blocking; call
// them outside the registry's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::engine::workspace {

// The folder of a project-less chat: the folder itself (trimmed) when it is
// a scratch folder, else a fresh dated scratch folder named after the chat.
std::string chat_scratch_cwd(std::string_view folder, std::string_view chat_id, std::int64_t now_ms);

// The main repository folder (canonical) of a linked git worktree:
// `folder/.git` leads to a git folder in `<main>/.git/worktrees` that names
// it back, as git::ordinary_checkout judges it. None for anything else (a
// plain repository, no repository, a `.git` file alone, an unreadable one).
std::optional<std::filesystem::path> linked_worktree_main_root(const std::filesystem::path& folder);

// Both folders open and are the same directory (device and inode).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessarin::engine::workspace
