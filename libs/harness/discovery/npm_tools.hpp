// Where agent programs, node and npm live: the candidates a PATH yields,
// the bin folders of node version managers, the npm used for installs, and
// the version of an npm-installed Codex package.
//
// Blocking (file system only); safe for concurrent use. The `_in` variants
// take their inputs explicitly instead of reading an environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"

namespace tessarin::harness::npm_tools {

// The inputs of a program search, normally read from the environment.
struct SearchInputs {
  std::optional<std::string> engine_path;
  std::optional<std::string> login_path;
  std::vector<std::filesystem::path> manager_dirs;
};

// The environment's PATH, the login shell's PATH (may wait for its capture)
// and the managers' folders as they are now.
SearchInputs current_search_inputs(const env::Environment& env);

// For each non-empty entry of `path_value`, the entry joined with each name.
std::vector<std::filesystem::path> path_candidates(const std::optional<std::string>& path_value,
                                                   const std::vector<std::string>& names);

// The bin folders of fnm, Volta, Bun, pnpm and nvm (newest-looking nvm
// folder first), from FNM_DIR and HOME.
std::vector<std::filesystem::path> manager_bin_dirs(const env::Environment& env);
std::vector<std::filesystem::path> manager_bin_dirs_for(const std::optional<std::string>& fnm_dir,
                                                        const std::optional<std::filesystem::path>& home);

// The first npm that exists: no execute-bit test and no version probe.
std::optional<std::filesystem::path> find_npm(const env::Environment& env);
std::optional<std::filesystem::path> find_npm_in(const SearchInputs& inputs);

// The "version" of a package.json whose "name" is "@openai/codex".
std::optional<std::string> codex_package_version(const std::filesystem::path& manifest_path);

}  // namespace tessarin::harness::npm_tools
