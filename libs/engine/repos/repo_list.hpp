// `repos.json` in the data folder: the folders of the repositories the user
// added, created or cloned on this device, in the order first remembered.
//
// Blocking calls. remember_repo serialises its read-change-write with a
// process-wide lock, so two additions made at once both survive, and
// replaces the file atomically, so a crash never leaves half a list; a
// file it cannot read is set aside (repos.json.unreadable), not overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessarin::engine::repos {

// The remembered paths in file order, duplicates included; empty when the
// file is missing, unreadable, or not a JSON array of strings.
std::vector<std::string> load_repo_list(const std::filesystem::path& data_dir);

// Appends `path` (as given) unless the list holds it already and writes the
// list back; an io error when the folder or the file cannot be written.
Result<void> remember_repo(const std::filesystem::path& data_dir, const std::string& path);

}  // namespace tessarin::engine::repos
