// Running the helper programs of a self-update (`tar`, the staged program's
// `--version`, `systemctl`) as child processes awaited on the runtime, never
// blocking a worker, each under a time limit on the given clock; a child
// that outlives it is killed.
//
// Stateless; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::engine::updater {

struct CommandRun {
  int raw_status = 0;  // as waitpid gives it
  std::string out;     // invalid UTF-8 replaced
  std::string err;
};

// Starts `program` (a path, or a name looked up in `env`'s PATH) from `env`,
// with standard input from the null device and both outputs captured. A failure
// to start is "running {program}"; the limit passing is rt's timeout.
rt::Awaitable<Result<CommandRun>> run_captured(std::string program, std::vector<std::string> args,
                                               const env::Environment& env, const rt::Clock& clock,
                                               std::chrono::milliseconds limit);

// As run_captured; an unsuccessful exit is "{program} {args} failed
// ({status}): {standard error, trimmed}".
rt::Awaitable<Result<void>> run_command(std::string program, std::vector<std::string> args,
                                        const env::Environment& env, const rt::Clock& clock,
                                        std::chrono::milliseconds limit);

// "exit status: 1", "signal: 9".
std::string exit_text(int raw_status);

}  // namespace tessarin::engine::updater
