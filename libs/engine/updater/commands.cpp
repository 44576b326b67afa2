/*
 * Runs a program to its end under a time limit and turns the outcome into a result. run_command
 * builds on run_captured, which spawns the child and passes it to collect for its output and
 * status. run_captured reports any exit as a success carrying the raw status; only run_command
 * makes an unsuccessful exit an error. The environment and clock are taken by reference, so they
 * must outlive the await.
 */
#include "engine/updater/commands.hpp"

#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/exit_status.hpp"
#include "harness/process/output.hpp"

namespace tessarin::engine::updater {

namespace process = harness::process;

namespace {

// Taking the child by value gives this coroutine ownership, so abandoning it at the time limit
// also drops the child, and kill_on_drop takes effect.
rt::Awaitable<Result<CommandRun>> collect(process::Child child) {
  auto run = co_await process::collect_run(std::move(child));
  if (!run) co_return fail(std::move(run.error()));
  co_return CommandRun{run->status, text::decode_lossy(run->out), text::decode_lossy(run->err)};
}

}  // namespace

std::string exit_text(int raw_status) {
  // The raw status is packed, not an exit code: on Linux 256 is a normal exit with code 1, and 9
  // is death by signal 9.
  if (WIFEXITED(raw_status)) return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return fmt::format("signal: {}", WTERMSIG(raw_status));
  return process::exit_status_text(raw_status);
}

rt::Awaitable<Result<CommandRun>> run_captured(std::string program, std::vector<std::string> args,
                                               const env::Environment& env, const rt::Clock& clock,
                                               std::chrono::milliseconds limit) {
  process::Command command(program, env);
  // The arguments can be moved out, but program is left intact because the spawn error below names
  // it.
  for (auto& a : args) command.arg(std::move(a));
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // A child cut off by the limit (or by the task's end) is killed.
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return fail(std::move(child.error()).context(fmt::format("running {}", program)));
  co_return co_await rt::with_timeout(clock, limit, collect(std::move(*child)));
}

rt::Awaitable<Result<void>> run_command(std::string program, std::vector<std::string> args,
                                        const env::Environment& env, const rt::Clock& clock,
                                        std::chrono::milliseconds limit) {
  // Joined before args is moved into run_captured, since the failure text still needs the
  // arguments.
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto ran = co_await run_captured(program, std::move(args), env, clock, limit);
  if (!ran) co_return fail(std::move(ran.error()));
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // ended by a signal counts as a failure.
  if (WIFEXITED(ran->raw_status) && WEXITSTATUS(ran->raw_status) == 0) co_return Result<void>{};
  co_return fail(fmt::format("{} {} failed ({}): {}", program, joined, exit_text(ran->raw_status),
                             text::trim(ran->err)));
}

}  // namespace tessarin::engine::updater
