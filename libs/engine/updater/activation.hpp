// Making a staged release the active one: R/current swapped in one rename
// to point at R/{version}, so a reader sees the old target or the new one.
//
// Blocking (file-system calls); run it on the blocking pool. Safe from any
// thread; two activations in one engine share R/.current-{pid}, so the
// caller serialises them (the Updater's staging lock).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::updater {

Result<void> activate_release(const std::filesystem::path& root, std::string_view version, long pid);

// Whether a /proc/self/cgroup text places this process in the user service
// "tessarin.service".
bool in_tessarin_service(std::string_view cgroup);
// The same for this process (false when the file cannot be read).
bool runs_in_tessarin_service();

}  // namespace tessarin::engine::updater
