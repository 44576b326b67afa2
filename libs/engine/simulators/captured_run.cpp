/*
 * Runs a program to its end under a time limit and hands back its status and output, with a helper
 * that words the status.
 */
#include "engine/simulators/captured_run.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "harness/process/command.hpp"

namespace tessarin::engine::simulators {

namespace hp = harness::process;

rt::Awaitable<std::optional<hp::ChildRun>> run_captured(const rt::Clock& clock, const env::Environment& env,
                                                       std::string program, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit) {
  hp::Command command(std::move(program), env);
  command.args = std::move(args);
  command.stdin_mode = hp::Stdio::null;
  command.stdout_mode = hp::Stdio::pipe;
  command.stderr_mode = hp::Stdio::pipe;
  // The child moves into the collecting task below, so giving that task up at the limit also ends
  // the process.
  command.kill_on_drop = true;
  auto child = hp::spawn(command);
  if (!child) co_return std::nullopt;
  auto collecting = hp::collect_run(std::move(*child));
  auto run = co_await rt::with_timeout(clock, limit, std::move(collecting));
  // A timeout looks the same as a failed start. A program that ran and exited with an error still
  // returns its run, so callers must check the status.
  if (!run) co_return std::nullopt;
  co_return std::move(*run);
}

// Takes the raw wait status, not an exit code: on Linux 256 reads "exit status: 1" and 9 reads
// "signal: 9".
std::string exit_status_words(int raw_status) {
  if (WIFEXITED(raw_status)) return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return fmt::format("signal: {}", WTERMSIG(raw_status));
  return fmt::format("status: {}", raw_status);
}

}  // namespace tessarin::engine::simulators
