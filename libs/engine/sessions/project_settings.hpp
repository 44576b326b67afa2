// The projects whose own agent settings the user turned on. A project's
// files are written by its chats' agents, so the commands they name for an
// agent program (hooks, MCP servers, plugins) run only where the user chose
// it: the choice is kept in the harness preferences in the data folder,
// which no agent writes, and a run's program reads its folder's project
// settings only when that folder, as it lies on disk, is one of these
// folders or lies below one. Everything else starts without them.
//
// `reads_project_settings` and `project_folder` read the file system
// (blocking). The arms `GetProjectAgentSettings` and
// `SetProjectAgentSettings` (window only) are safe to call concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/harness/harness_params.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"
#include "harness/registry/harness_prefs.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

// Whether a program started in `cwd` may read its project's own settings.
bool reads_project_settings(const std::vector<std::string>& folders, const std::filesystem::path& cwd);

// The folder a user names, as it is kept: absolute, canonical, a folder.
Result<std::string> project_folder(std::string_view path);

// The folders after the user's change: the folder as it lies on disk
// added at the end, or taken out (a folder gone from disk by the name it
// was kept under); a relative path, or turning on a folder that is not
// there, is refused.
rt::Awaitable<Result<std::vector<std::string>>> set_project_settings(harness::HarnessRegistry& harnesses,
                                                                    api::SetProjectAgentSettingsParams params);

struct ProjectSettingsServices {
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // Changes the harness preferences file in one step, keeping what else it
  // holds; blocking, failures are its own to log.
  std::function<void(const std::function<void(harness::HarnessPrefs&)>&)> update_prefs;
};

Result<void> register_project_settings_methods(dispatch::MethodTableBuilder& table, ProjectSettingsServices services);

}  // namespace tessarin::engine::sessions
