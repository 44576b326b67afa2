// GetWorktreeSettings and SetWorktreeSettings: the view of where chat
// worktrees go, and the change of the user's choice: refused when the
// environment fixes the folder, a custom folder checked (expanded, created,
// resolved and proven writable) on a thread of its own within 6 seconds,
// then saved atomically under the store's lock.
//
// The check runs off the async workers; the store locks itself. Safe from
// any task.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "api/repos/worktree_settings.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/threads.hpp"
#include "engine/repos/worktree_settings.hpp"

namespace tessarin::engine::repos {

inline constexpr rt::Duration worktree_folder_check_limit = std::chrono::seconds(6);

api::WorktreeSettingsView worktree_settings_view(const WorktreeSettingsStore& store);

// HOME when set and not empty, else USERPROFILE, else "/" (of `env`).
std::string home_dir_text(const env::Environment& env);

// `check` stands in for prepare_worktree_folder (worktree_folder.hpp) in tests (a folder check
// that hangs, say).
using WorktreeFolderCheck = std::function<Result<std::filesystem::path>(std::string)>;

rt::Awaitable<Result<api::WorktreeSettingsView>> set_worktree_settings(WorktreeSettingsStore& store,
                                                                       const rt::Clock& clock,
                                                                       rt::ThreadGroup& threads,
                                                                       api::WorktreeSettings wanted,
                                                                       env::Environment env,
                                                                       WorktreeFolderCheck check = {});

}  // namespace tessarin::engine::repos
