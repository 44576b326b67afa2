// What a run's OpenCode is told of its project when its project
// configuration is off: the switch that keeps out the project's
// opencode.json and .opencode/ folder keeps out its instruction files too,
// and those run nothing. So they are named by path in the child's
// configuration ("instructions"), as OpenCode itself finds them: AGENTS.md
// in the working folder and in each folder above it up to the checkout's
// top level (the folder holding `.git`; the root outside a checkout),
// or, where none is, CLAUDE.md the same way.
//
// `project_instruction_files` reads the file system (blocking); the rest is
// pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::opencode {

// The nearest first.
std::vector<std::string> project_instruction_files(const std::filesystem::path& cwd);

// The configuration text (blank: an empty object) with `files` added to
// its "instructions"; an error for a text that is not an object or whose
// "instructions" is not an array.
HarnessResult<std::string> with_instructions(const std::optional<std::string>& config,
                                             const std::vector<std::string>& files);

}  // namespace tessarin::harness::opencode
