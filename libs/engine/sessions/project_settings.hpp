// The projects whose own agent settings the user turned on. A project's
// files are written by its chats' agents, so the commands they name for an
// agent program (hooks, MCP servers, plugins, commands, skills) run only
// where the user chose it: the choice is kept in the harness preferences in
// the data folder, which no agent writes, and a program reads its folder's
// project settings only when that folder, as it lies on disk, is one of
// these folders or lies below one, or lies at the same place in another
// checkout of the same repository (a linked worktree, a chat's worktree),
// judged by the common git folder read once. Everything else starts
// without them.
//
// A folder is resolved once and judged as resolved; the program is then
// started in that very path (`JudgedFolder::folder`), never in the name it
// was given, which an agent may turn into a link meanwhile.
//
// `reads_project_settings` and `project_folder` read the file system
// (blocking); `judge_folder` runs its reads on the blocking pool. The arms
// `GetProjectAgentSettings` and `SetProjectAgentSettings` (both window
// only) are safe to call concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/harness/harness_params.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"
#include "harness/registry/harness_prefs.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

// Whether a program started in `cwd` may read its project's own settings,
// by the chosen folders alone (no other checkout of their repositories).
bool reads_project_settings(const std::vector<std::string>& folders, const std::filesystem::path& cwd);

// The file or folder of `folder` (relative to it) that makes `name` one of
// the project's own skills or commands for `kind`, one its program loads
// only with the project's settings (Claude Code's `.claude/skills` and
// `.claude/commands`, OpenCode's `.opencode/skills` and
// `.opencode/command`); none when `name` is no such skill there. Blocking.
std::optional<std::string> project_skill_file(const std::filesystem::path& folder, harness::HarnessKind kind,
                                              std::string_view name);

// Where a program is started and whether it reads its project's settings.
struct JudgedFolder {
  // `cwd` resolved (absolute, no link); `cwd` itself when it cannot be or
  // when no folder is chosen (it then starts without them wherever it leads).
  std::filesystem::path folder;
  bool project_settings = false;
};

// Resolves `cwd` once and judges that against the chosen `folders`: below
// one of them, or at the same place below the top of another checkout of
// the same repository. `env` and `clock` are for git where libgit2 cannot
// read a repository.
rt::Awaitable<JudgedFolder> judge_folder(std::vector<std::string> folders, std::filesystem::path cwd,
                                         const rt::Clock& clock, env::Environment env);

// For tests of what a start does once its folder is judged: with
// TESSARIN_TEST_FOLDER_JUDGED naming a path P, the start writes the folder
// it judged into P.judged and goes on once P.go exists (at most a minute).
// Nothing without it.
rt::Awaitable<void> pause_after_judging(const env::Environment& env, const std::filesystem::path& folder);

// The folder a user names, as it is kept: absolute, canonical, a folder.
Result<std::string> project_folder(std::string_view path);

// Stores the chosen folders (blocking); an error leaves them as stored.
using StoreProjectSettings = std::function<Result<void>(const std::vector<std::string>&)>;

// The folders after the user's change: the folder as it lies on disk
// added at the end, or taken out (a folder gone from disk by the name it
// was kept under); a relative path, or turning on a folder that is not
// there, is refused. The change is stored first (`store`, when given) and
// takes effect only once stored: a failure to store is the answer, and the
// folders stay as they were. Changes are made one at a time.
rt::Awaitable<Result<std::vector<std::string>>> set_project_settings(harness::HarnessRegistry& harnesses,
                                                                    api::SetProjectAgentSettingsParams params,
                                                                    StoreProjectSettings store = {});

struct ProjectSettingsServices {
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // Changes the harness preferences file in one step, keeping what else it
  // holds; blocking, answers whether it was written.
  std::function<Result<void>(const std::function<void(harness::HarnessPrefs&)>&)> update_prefs;
};

Result<void> register_project_settings_methods(dispatch::MethodTableBuilder& table, ProjectSettingsServices services);

}  // namespace tessarin::engine::sessions
