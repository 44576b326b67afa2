// How the running program is installed: in the managed install under
// $HOME/.tessarin/app (one folder per release and a `current` link), in a
// desktop application bundle, or otherwise (a source build). A fact of the
// process, read by the start-up (what a restart starts, what the app-gone
// watcher watches) and by the self-update (only a managed install updates
// itself), so it sits below both.
//
// decide_install_layout is pure; install_layout() decides once per process
// (the first caller's HOME) and then hands out copies, from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::graph {

struct ManagedInstall {
  std::filesystem::path root;  // the active version is behind `current`
};
struct AppBundle {
  std::filesystem::path bundle;
};
using InstallLayout = std::variant<std::monostate, ManagedInstall, AppBundle>;

// The running executable's path, links resolved.
Result<std::filesystem::path> current_exe();

// Managed when `exe` lies under `home`/.tessarin/app (whole components);
// else a bundle when an ancestor "X.app" holds it under Contents/MacOS.
InstallLayout decide_install_layout(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& home);
InstallLayout install_layout(const env::Environment& env);

}  // namespace tessarin::engine::graph
