// Short runs of outside programs (the SDK's emulator, ps): standard input
// closed, both outputs captured, killed when the time limit passes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/process/output.hpp"

namespace tessarin::engine::simulators {

// The run, started from `env`, or nothing when it could not start or did
// not end in time.
rt::Awaitable<std::optional<harness::process::ChildRun>> run_captured(const rt::Clock& clock, const env::Environment& env,
                                                                     std::string program,
                                                                     std::vector<std::string> args,
                                                                     std::chrono::milliseconds limit);

// "exit status: 1", "signal: 9", as the status is described to the user.
std::string exit_status_words(int raw_status);

}  // namespace tessarin::engine::simulators
