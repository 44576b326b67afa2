// Private scratch folders for agent children: the engine's own temporary
// folder's (base/fs/engine_temp.hpp, `<data>/tmp/{label}-{pid}-{n}`, mode
// 0700), never the system's, which an agent's sandbox may let it write.
//
// Safe for concurrent use: a process-wide atomic counter keeps names apart.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::harness::scratch {

// Creates a new private folder; the label's characters other than ASCII
// letters and digits become "-". Fails where the environment names no data
// folder or the folder cannot be made there.
Result<std::filesystem::path> create_dir(std::string_view label, const env::Environment& env);
// Removes a scratch folder with everything in it, trying up to ten times
// 50 ms apart (blocking the thread); a folder that is already gone counts as
// removed, and one that stays is only logged.
void remove_dir(const std::filesystem::path& path, const rt::Clock& clock);

}  // namespace tessarin::harness::scratch
