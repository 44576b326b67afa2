// Which folders count as checkouts of a repository, and the removal of a
// chat's worktree.
//
// `authorize_checkout` answers whether a folder that a request names is the
// repository's own folder or one of the worktrees git lists for it; the
// workspace file requests and project actions refuse every other folder.
// `remove_git_worktree` removes a linked worktree of the repository, lets
// git forget it and deletes its branch when the engine made that branch
// ("tessarin/..."); it refuses folders that are no worktree of it, and
// every worktree git itself refuses to remove (one the user locked).
//
// Coroutines over the git runner (confined); the path resolution runs on
// the blocking pool. No shared state; safe to run any number at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::repos {

// The folders of `git worktree list --porcelain -z` (or its newline form),
// the repository's main folder first; each "worktree " field's rest, whole.
std::vector<std::string> parse_worktree_list(std::string_view porcelain);

// The worktree folders git lists for the repository at `repo_root`; empty
// when git fails both ways.
rt::Awaitable<std::vector<std::string>> list_worktree_folders(std::filesystem::path repo_root,
                                                              git::GitOptions options);

// `folder`'s canonical path when it is `repo_root` itself or one of its
// listed worktrees (compared after both are made canonical); nothing
// otherwise, and on every failure.
rt::Awaitable<std::optional<std::filesystem::path>> authorize_checkout(std::filesystem::path repo_root,
                                                                       std::filesystem::path folder,
                                                                       git::GitOptions options);

// The refusals of `remove_git_worktree`.
inline constexpr std::string_view worktree_not_found = "Worktree folder not found";
inline constexpr std::string_view not_a_linked_worktree = "Folder is not a worktree of this repository";
inline constexpr std::string_view worktree_not_removed = "Worktree could not be removed";

// Removes the worktree at `worktree_path` when git lists it as a linked
// worktree of the repository at `repo_path` and git's own removal goes
// through, prunes, and then deletes the worktree's branch when it begins
// with "tessarin/". Where git refuses (a lock the user set, a checkout it
// cannot vouch for) and still knows the folder as that worktree, nothing is
// removed and the answer is `worktree_not_removed` with git's words; only a
// folder git forgot meanwhile is removed directly, and only while it is
// still the folder git listed. Fails, touching no branch, when the folder is
// missing (after a prune), is no linked worktree of this repository, or is
// still there afterwards. A failed branch deletion is not reported.
rt::Awaitable<Result<void>> remove_git_worktree(std::filesystem::path repo_path, std::filesystem::path worktree_path,
                                                git::GitOptions options);

}  // namespace tessarin::engine::repos
