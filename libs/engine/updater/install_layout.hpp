// How the running program is installed: in the managed install under
// $HOME/.tessarin/app (one folder per release and a `current` link), in a
// desktop application bundle, or otherwise (a source build). Only a managed
// install updates itself.
//
// decide_install_layout is pure; install_layout() decides once per process
// (the first caller's HOME) and then hands out copies, from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::engine::updater {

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

// The version the install points at: the name of `current`'s target, or the
// bundle's short version string; none for anything else or any failure.
std::optional<std::string> installed_version(const InstallLayout& layout);

}  // namespace tessarin::engine::updater
