/*
 * Learns an agent's slash commands by talking to a short-lived child over JSON-RPC.
 * `spawn_and_initialize` owns the child and starts a probe task, which runs `discover` and hands
 * its result back through a one-slot channel. The owner waits for that result, the discovery
 * deadline or a sign-in signal, then aborts the task, drops its client and shuts the child down
 * before returning.
 */
#include "harness/acp/command_discovery.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "base/text/utf8.hpp"
#include "harness/acp/handshake.hpp"
#include "harness/acp/launch.hpp"
#include "harness/acp/normalizer.hpp"
#include "harness/acp/setup_request.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::acp {

namespace {

std::vector<doc::SlashCommand> commands_of(const json::Value& reply) {
  const auto* found = find_available_commands(reply, 4);
  if (found == nullptr) return {};
  json::Value list(*found);
  return available_commands(&list);
}

// Only a failed `initialize` is an error; from then on each way out returns the best list so far.
// `incoming` and `clock` are references, so they must outlive the whole coroutine.
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> discover(JsonRpcClient client,
                                                                       rt::Receiver<JsonRpcIncoming>& incoming,
                                                                       std::string cwd, HarnessKind kind,
                                                                       const rt::Clock& clock) {
  auto initializing = setup_request(client, incoming, "initialize", initialize_params(kind), clock, SetupLimit{std::nullopt, {}});
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return harness_fail(std::move(initialized.error()));
  auto commands = commands_of(*initialized);
  json::Object params;
  params.set("cwd", cwd);
  params.set("mcpServers", json::Array{});
  auto creating = setup_request(client, incoming, "session/new", std::move(params), clock, SetupLimit{std::nullopt, {}});
  auto created = co_await std::move(creating);
  // A refused session still leaves the commands that `initialize` may have given.
  if (!created) co_return commands;
  // An empty list here does not wipe out one found earlier.
  if (auto listed = commands_of(*created); !listed.empty()) commands = std::move(listed);
  // Fixed once, so other messages cannot stretch the wait: after one that arrives at 0.5 s, the
  // next receive gets at most 1.5 s. The wait happens even if the replies already held commands.
  const auto until = clock.now() + command_grace;
  for (;;) {
    const auto now = clock.now();
    if (now >= until) break;
    auto waiting = rt::with_timeout(clock, until - now, incoming.recv());
    auto item = co_await std::move(waiting);
    if (!item || !*item || std::holds_alternative<JsonRpcClosed>(**item)) break;
    if (auto* request = std::get_if<JsonRpcRequest>(&**item)) {
      // The agent may be waiting for an answer, so its requests are refused rather than ignored;
      // -32601 is JSON-RPC's "method not found".
      client.respond_error(request->id, -32601, "unsupported during discovery");
      continue;
    }
    // `std::get` throws on another alternative, so the closed and request cases must be handled
    // first.
    const auto& note = std::get<JsonRpcNotification>(**item);
    const auto* update = note.params.find("update");
    if (note.method != "session/update" || update == nullptr ||
        json::string_member_or_empty(*update, "sessionUpdate") != "available_commands_update")
      continue;
    // The first update wins over the lists from the replies, even when it is empty.
    co_return available_commands(update->find("availableCommands"));
  }
  co_return commands;
}

}  // namespace

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> spawn_and_initialize(
    const AcpAgent& agent, std::optional<std::string> cwd, env::Environment env, const rt::Clock& clock,
    executable::ExecutableCachePtr executables) {
  std::string folder;
  // The path is later sent as JSON text, so one that is not valid UTF-8 is treated as not given,
  // and the session falls back to the home directory.
  if (cwd && text::is_valid_utf8(*cwd)) folder = *cwd;
  auto spawning = spawn_agent(agent, folder, {}, env, clock, std::move(executables), false);
  auto child = co_await std::move(spawning);
  if (!child) co_return harness_fail(std::move(child.error()));
  if (!child->stdin_pipe || !child->stdout_pipe) co_return harness_fail(HarnessError::protocol("agent child has no stdio"));
  auto executor = co_await boost::asio::this_coro::executor;
  std::function<void(std::string)> on_link;
  // The link's text is ignored; its arrival cancels the token that the select below watches as its
  // third source.
  if (agent.kind == HarnessKind::Antigravity) on_link = [token = child->sign_in](std::string) { token.cancel(); };
  auto started = JsonRpcClient::start(executor, std::move(child->stdin_pipe), std::move(child->stdout_pipe), on_link);
  const std::string session_cwd = folder.empty() ? home_dir_or_dot(env).string() : folder;
  auto results = rt::channel<HarnessResult<std::vector<doc::SlashCommand>>>(1);
  // Captures nothing: parameters are kept in the coroutine's frame, whereas captures would stay in
  // the lambda object. `messages` therefore lives as long as the `discover` call that refers to
  // it.
  auto probe = [](JsonRpcClient rpc, rt::Receiver<JsonRpcIncoming> messages, std::string folder_text, HarnessKind kind,
                  const rt::Clock& timer, rt::Sender<HarnessResult<std::vector<doc::SlashCommand>>> out) -> rt::Awaitable<void> {
    auto discovering = discover(std::move(rpc), messages, std::move(folder_text), kind, timer);
    auto found = co_await std::move(discovering);
    (void)out.try_send(std::move(found));
  };
  auto task = rt::spawn(executor, probe(started.client, std::move(started.incoming), session_cwd, agent.kind, clock,
                                        std::move(results.sender)));
  rt::Notify never;
  rt::DeadlineSource deadline{clock, clock.now() + agent.discovery_timeout, never};
  TokenSource sign_in{child->sign_in};
  rt::Select select;
  // Holds the timeout error from the start, because the deadline branch below assigns nothing.
  HarnessResult<std::vector<doc::SlashCommand>> result = harness_fail(HarnessError::protocol("command discovery timed out"));
  for (;;) {
    // The index follows the argument order: 0 is the probe's result, 1 the deadline, 2 the sign-in
    // signal.
    auto ready = select.ready(results.receiver, deadline, sign_in);
    const auto which = co_await std::move(ready);
    if (which == 0) {
      auto got = results.receiver.try_recv();
      if (!got) continue;
      result = std::move(*got);
    } else if (which == 2) {
      result = harness_fail(HarnessError::protocol(fmt::format(
          "{0} isn't signed in. Open Settings \xe2\x86\x92 Providers \xe2\x86\x92 {0} and connect an account.", agent.display_name)));
    }
    break;
  }
  // The probe is stopped and this client handle released before the child is shut down; `result`
  // is already settled, so the shutdown cannot change it.
  task.abort();
  started.client = JsonRpcClient();
  auto stopping = child->child->shutdown({}, agent.timings.kill_grace);
  co_await std::move(stopping);
  co_return result;
}

}  // namespace tessarin::harness::acp
