/*
 * Starts `codex app-server` as a child process and talks JSON-RPC to it over its standard streams,
 * either for a whole session or for one question. `spawn_app_server` hands the running child, its
 * client and its incoming messages to the caller, who then performs the handshake.
 * `app_server_probe` does the handshake itself, asks its question and stops the child before
 * returning. When a session's child dies, `exit_report` joins its exit status with the end of its
 * standard error.
 */
#include "harness/codex/app_server.hpp"

#include <chrono>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/runtime/task.hpp"
#include "base/version.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"
#include "harness/process/command.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::harness::codex {

using namespace std::chrono_literals;

namespace {

constexpr auto kill_grace = 3s;
// One limit for the handshake and the question together, not for each of them.
constexpr auto probe_deadline = 10s;

}  // namespace

json::Value initialize_params(bool opt_outs) {
  json::Object info;
  info.set("name", "tessarin-native");
  info.set("title", "Tessarin");
  info.set("version", std::string(version));
  json::Object capabilities;
  capabilities.set("experimentalApi", true);
  // A session may decline these notifications; the probe passes false and declines none.
  if (opt_outs) {
    json::Array methods{"turn/diff/updated", "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
    capabilities.set("optOutNotificationMethods", std::move(methods));
  }
  json::Object params;
  params.set("clientInfo", std::move(info));
  params.set("capabilities", std::move(capabilities));
  return params;
}

HarnessResult<AppServerChild> spawn_app_server(const rt::Executor& executor, const std::filesystem::path& executable,
                                               const SessionStart& start, const env::Environment& env,
                                               executable::ExecutableCache& executables) {
  process::Command command(executable.string(), env);
  command.arg("app-server");
  process::set_search_path(command, executable.string(), env);
  for (const auto& [name, value] : start.env)
    if (!process::is_engine_secret(name)) command.set_env(name, value);
  // An empty folder stays unset and is not passed on as an empty path.
  std::optional<std::filesystem::path> cwd;
  if (!start.cwd.empty()) cwd = std::filesystem::path(start.cwd);
  command.cwd = cwd;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) return harness_fail(launch::spawn_failure(child.error(), cwd.value_or(std::filesystem::path()), executable::version_label(executable, executables)));
  if (!child->stdin_pipe) return harness_fail(HarnessError::protocol("codex child has no stdin"));
  if (!child->stdout_pipe) return harness_fail(HarnessError::protocol("codex child has no stdout"));
  // Standard error is drained in a task of its own, because a child that fills an unread pipe
  // blocks on its next write. `flush` goes to that drain and to the caller, who can wait on it
  // before using the tail.
  StderrTail tail;
  auto flush = StderrTail::new_flush_signal();
  if (child->stderr_pipe)
    (void)rt::spawn(executor, drain_stderr(std::move(child->stderr_pipe), tail, codex::stderr_drain(flush)));
  // Both pipes move into the client here, so the `Child` returned below no longer holds them and
  // all traffic goes through the client.
  auto started = JsonRpcClient::start(executor, std::move(child->stdin_pipe), std::move(child->stdout_pipe));
  return AppServerChild{std::move(*child), std::move(started.client), std::move(started.incoming), std::move(tail),
                        std::move(flush)};
}

rt::Awaitable<std::string> exit_report(process::Child& child, const StderrTail& tail, const FlushSignal& flush,
                                       const rt::Clock& clock) {
  // The flush comes first so that the last lines of standard error are in the tail before the text
  // is made.
  co_await StderrTail::wait_flushed(flush, clock);
  auto waited = co_await rt::with_timeout(clock, 500ms, child.wait());
  // After a timeout or a failed wait, one last look that does not block may still pick up the exit
  // status.
  if (!waited || !*waited) (void)child.try_wait();
  co_return exit_error_message("codex app-server", child.status(), tail);
}

rt::Awaitable<std::string> startup_failure_text(const Error& error, AppServerChild& server, const rt::Clock& clock) {
  if (is_app_server_gone(error)) co_return co_await exit_report(server.child, server.tail, server.flush, clock);
  co_return HarnessError::protocol(error.chain_text()).text();
}

rt::Awaitable<HarnessResult<json::Value>> app_server_probe(const std::filesystem::path& executable, std::optional<std::filesystem::path> cwd,
                                                           std::string timeout_text, ProbeQuestion ask,
                                                           env::Environment env, const rt::Clock& clock,
                                                           executable::ExecutableCachePtr executables) {
  process::Command command(executable.string(), env);
  command.arg("app-server");
  process::set_search_path(command, executable.string(), env);
  command.cwd = cwd;
  command.stdin_mode = command.stdout_mode = process::Stdio::pipe;
  // Nothing reads a probe's standard error, so it is discarded and cannot fill a pipe.
  command.stderr_mode = process::Stdio::null;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return harness_fail(launch::spawn_failure(child.error(), cwd.value_or(std::filesystem::path()), executable::version_label(executable, *executables)));
  if (!child->stdin_pipe || !child->stdout_pipe) {
    co_await process::terminate_child(*child, clock, kill_grace);
    co_return harness_fail(HarnessError::protocol("codex child has no stdio"));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = JsonRpcClient::start(executor, std::move(child->stdin_pipe), std::move(child->stdout_pipe));
  auto client = started.client;
  // The coroutine reads `client` and `ask` through this closure, so the closure needs a name that
  // outlives `talk`. Calling a temporary lambda would leave the captures dangling after the first
  // suspension.
  auto conversation = [client, ask]() -> rt::Awaitable<HarnessResult<json::Value>> {
    auto request = client.request(std::string("initialize"), initialize_params(false));
    auto init = co_await std::move(request);
    if (!init) co_return harness_fail(HarnessError::protocol(init.error().chain_text()));
    // The protocol wants this notification after the reply to `initialize` and before other
    // requests, so `ask` runs last.
    client.notify("initialized");
    co_return co_await ask(client);
  };
  auto talk = conversation();
  auto answered = co_await rt::with_timeout(clock, probe_deadline, std::move(talk));
  started.client = JsonRpcClient();
  client = JsonRpcClient();
  // Stopping the child comes before looking at the outcome, so a timeout, an error and an answer
  // all end it.
  co_await process::terminate_child(*child, clock, kill_grace);
  // An empty `answered` means only that time ran out; a failed handshake or question is inside it
  // and is returned unchanged.
  if (!answered) co_return harness_fail(HarnessError::protocol(std::move(timeout_text)));
  co_return std::move(*answered);
}

}  // namespace tessarin::harness::codex
