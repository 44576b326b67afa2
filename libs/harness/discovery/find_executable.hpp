// Finding an agent program by name across the environment's PATH, the login
// shell's PATH, the caller's own candidates and the node managers' folders;
// the newest version wins when several distinct files qualify.
//
// Blocking (file system, and version probes when there are several
// candidates, through the cache passed in); safe for concurrent use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/discovery/npm_tools.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::npm_tools {

// The candidate list in search order, before any filtering.
std::vector<std::filesystem::path> executable_candidates(const std::string& name,
                                                         const std::vector<std::filesystem::path>& extra,
                                                         const SearchInputs& inputs);

// The chosen program as its candidate path was listed; absent when no
// candidate is an executable regular file.
std::optional<std::filesystem::path> find_executable(std::string name, std::vector<std::filesystem::path> extra,
                                                     const env::Environment& env, executable::ExecutableCache& cache);
std::optional<std::filesystem::path> find_executable_in(const std::string& name,
                                                        const std::vector<std::filesystem::path>& extra,
                                                        const SearchInputs& inputs,
                                                        executable::ExecutableCache& cache);

// `find_npm` for "npm", else `find_executable` without extra candidates.
std::optional<std::filesystem::path> find_program(const std::string& name, const env::Environment& env,
                                                  executable::ExecutableCache& cache);

}  // namespace tessarin::harness::npm_tools
