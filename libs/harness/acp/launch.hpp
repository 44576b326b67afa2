// Starting an ACP agent child: its command (installing an npm adapter
// first when the agent comes as one), its environment (the Antigravity
// server's own variables and a browser that opens nothing), its own
// process group with three pipes, and the task that drains its standard
// error and fires the sign-in signal.
//
// Resolution and the file checks run on the blocking pool; the child and
// its pipes belong to the caller.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "harness/acp/agents.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/process/command.hpp"
#include "harness/process/owned_child.hpp"

namespace tessarin::harness::acp {

struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct AcpChild {
  std::unique_ptr<process::OwnedChild> child;
  fs::UniqueFd stdin_pipe;
  fs::UniqueFd stdout_pipe;
  StderrTail tail;
  FlushSignal flushed;
  rt::CancellationToken sign_in;
};

// The program and arguments that start the agent (npm adapters installed
// when missing).
// In the background, a missing adapter fails the start at once while its
// install goes on.
rt::Awaitable<HarnessResult<LaunchCommand>> resolve_or_install_command(const AcpAgent& agent, env::Environment env,
                                                                      const rt::Clock& clock,
                                                                      executable::ExecutableCachePtr executables,
                                                                      bool install_in_foreground = true);

// The browser command that opens nothing, or why there is none.
std::variant<std::string, std::string> noop_browser();

void set_antigravity_env(HarnessKind kind, process::Command& command, const std::filesystem::path& program);

rt::Awaitable<HarnessResult<AcpChild>> spawn_agent(const AcpAgent& agent, std::string cwd,
                                                   std::map<std::string, std::string> extra_env, env::Environment env,
                                                   const rt::Clock& clock, executable::ExecutableCachePtr executables,
                                                   bool install_in_foreground = true);

}  // namespace tessarin::harness::acp
