// How the running program is installed (graph/install_layout.hpp), and the
// version a managed install or a bundle points at.
#pragma once

#include <optional>
#include <string>

#include "engine/graph/install_layout.hpp"

namespace tessarin::engine::updater {

using graph::AppBundle;
using graph::current_exe;
using graph::decide_install_layout;
using graph::install_layout;
using graph::InstallLayout;
using graph::ManagedInstall;

// The version the install points at: the name of `current`'s target, or the
// bundle's short version string; none for anything else or any failure.
std::optional<std::string> installed_version(const InstallLayout& layout);

}  // namespace tessarin::engine::updater
