// Restarting the engine: starting a replacement process of the installed
// program, detached (new session, null standard streams) with the same
// arguments, and the process-wide restart hook through which the updater
// asks for it.
//
// restart_engine() blocks briefly (until the replacement's exec); the hook
// cell is safe from any thread and set at most once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "engine/graph/install_layout.hpp"

namespace tessarin::engine {

using graph::AppBundle;
using graph::InstallLayout;
using graph::ManagedInstall;
using graph::current_exe;

// The program to start for a restart, and the path the app-gone watcher
// watches.
std::filesystem::path relaunch_path(const std::filesystem::path& exe, const InstallLayout& layout);

// The arguments after the program name.
std::vector<std::string> current_args();

// Starts `program` with `args` as a detached replacement, parented to init
// (or the nearest subreaper) from the start: nothing of this engine waits
// for it, and no zombie of it is left, whenever it exits.
Result<void> restart_engine(const std::filesystem::path& program, const std::vector<std::string>& args);

// The process-wide restart hook: returns the failure, or nothing when the
// replacement started (and the stop was requested).
using RestartHook = std::function<std::optional<Error>()>;
// Installs `hook` unless one is installed; true when this call installed it.
bool install_restart_hook(RestartHook hook);
bool restart_hook_installed();
// Runs the installed hook; "no restart hook installed" when there is none.
std::optional<Error> run_restart_hook();

}  // namespace tessarin::engine
