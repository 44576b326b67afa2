// A git config file's text read by libgit2 from bytes already read, never
// from the file by name: libgit2 sizes a file by its name and then opens
// it, so a file that git's own writer replaces (by rename) in between reads
// short and fails, or reads cut. The bytes are read once from one opened
// file (fs::read_regular_file) and libgit2 reads them from a sealed memory
// file nobody can change.
//
// Blocking, quick (no process); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/git/git_confinement.hpp"

namespace tessarin::engine::git {

// The settings of `text` in file order, as libgit2 reads them; what an
// include brings is left out (its directive is a setting like any other).
// Scopes are empty.
Result<std::vector<GitSetting>> config_text_settings(const std::string& text);

// The repository's `core.repositoryformatversion` in the config file
// `config`, as git reads it (no include followed): 0 when the file is
// missing or does not set it, or sets no number; none when the file cannot
// be read or parsed.
std::optional<int> config_format_version(const std::filesystem::path& config);

}  // namespace tessarin::engine::git
