// Turning a script text or a program path into a runnable command: agent
// install scripts run through `sh -c`, and a JavaScript program (npm's own
// entry point, say) runs through node.
//
// Both read the file system and search for programs: call them from the
// blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::install {

// "sh -c {script}", the script as one argument, starting from `env`;
// nothing else set.
HarnessResult<process::Command> shell_command(const std::string& script, const env::Environment& env,
                                              executable::ExecutableCache& cache);

struct ProgramCommand {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
  friend bool operator==(const ProgramCommand&, const ProgramCommand&) = default;
};

// A ".js" path (any case) runs through node: the "node" four folders up
// when there is one, else the one on the search path, else "node"; any
// other path is the program itself.
ProgramCommand program_command(const std::filesystem::path& path, const env::Environment& env,
                               executable::ExecutableCache& cache);

}  // namespace tessarin::harness::install
