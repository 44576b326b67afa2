// The command runner: how source control runs gh and git (and later ssh)
// as child processes. A run is described whole by a `CommandRequest`; the
// runner starts the program with an argument vector (never a shell) as the
// leader of its own process group, writes its input, keeps at most
// `max_output_bytes` of each output stream while reading both to their ends,
// and ends with the output or with how the run failed. A run that passes its
// time limit, or whose awaiting coroutine is dropped, kills the child's whole
// group.
//
// `CommandRunner` is the one seam: source control holds it as a shared
// handle so that tests can drive the GitHub code with another runner.
// `SystemCommandRunner` keeps no state; any number of runs may be active at
// once, on any executor of the runtime. Its time limits run on the clock it
// was built with, which must outlive it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::harness::process {
struct Command;
}

namespace tessarin::engine::source_control {

struct CommandRequest {
  // Looked up in the child's PATH unless it holds a "/".
  std::string program;
  std::vector<std::string> args;
  // Added to the inherited environment in order; a later pair of the same
  // name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to the child's standard input, which is then closed; the null
  // device when absent.
  std::optional<std::string> stdin_bytes;
  std::optional<std::filesystem::path> cwd;
  rt::Duration timeout = std::chrono::seconds(20);
  // The most bytes kept of standard output and, separately, standard error.
  std::size_t max_output_bytes = 1024 * 1024;
};

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The wait status was 0: exit code 0, no signal.
  bool success = false;
  // Standard output brought more than the limit (standard error is cut the
  // same way without a flag).
  bool stdout_truncated = false;
};

enum class RunErrorKind : std::uint8_t {
  Io,        // the program could not be started; `os_error` says why
  TimedOut,  // the time limit came first
  Other,     // a pipe was missing, a read or the wait failed
};

struct RunError {
  RunErrorKind kind = RunErrorKind::Other;
  int os_error = 0;  // errno of a failed start
  bool not_found() const noexcept;
  friend bool operator==(const RunError&, const RunError&) = default;
};

using RunResult = std::expected<CommandOutput, RunError>;

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  virtual rt::Awaitable<RunResult> run(CommandRequest request) = 0;
};

struct SystemRunnerOptions {
  std::reference_wrapper<const rt::Clock> clock;
  // Prepares a "gh" command with the user's login-shell environment (its
  // PATH merged with the engine's). Blocking; runs on the blocking pool.
  // The harness's login-shell capture when absent.
  std::function<void(harness::process::Command&)> prepare_gh = {};
  // The environment every command starts from: the engine's, as its service
  // was handed it.
  env::Environment env;
};

class SystemCommandRunner final : public CommandRunner {
public:
  explicit SystemCommandRunner(SystemRunnerOptions options);
  rt::Awaitable<RunResult> run(CommandRequest request) override;

private:
  SystemRunnerOptions options_;
};

}  // namespace tessarin::engine::source_control
