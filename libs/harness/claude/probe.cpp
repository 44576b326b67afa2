/*
 * Asks a short-lived claude process for its initialize answer and caches that answer against a
 * fingerprint of the credentials. probe_initialize starts the child, writes one request line and
 * reads output until the matching response or the time limit, then leaves the stop to a detached
 * task. cached_initialize decides whether a probe is run at all and holds the cache's mutex
 * meanwhile. commands_from_answer turns the answer into slash commands.
 */
#include "harness/claude/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/claude/launch.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/claude/paths.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness::claude {

namespace {

namespace asio = boost::asio;
constexpr std::string_view log_target = "tessarin_harness::claude";

// Print mode with stream-json both ways makes the CLI exchange one JSON object per line over the
// pipes, which is the form read_answer parses. Hooks are disabled so that a mere lookup does not
// run the user's.
process::Command probe_spec(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& cwd,
                            const env::Environment& env, bool project_settings) {
  process::Command command(executable.string(), env);
  if (cwd) command.cwd = *cwd;
  scrub_env(command);
  process::set_search_path(command, executable.string(), env);
  set_entrypoint(command, {}, env);
  for (const char* a : {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                        "--settings", R"({"disableAllHooks":true})"})
    command.arg(a);
  // The folder's own settings (its commands and skills, and MCP servers an
  // agent may have written there) only where the user turned them on.
  if (!cwd || !project_settings)
    for (const char* a : {"--setting-sources", "user"}) command.arg(a);
  command.set_env("CLAUDE_CODE_AUTO_CONNECT_IDE", "0");
  command.set_env("CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL", "1");
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.kill_on_drop = true;
  return command;
}

// Waits for a refresh in flight, closes standard input, stops the group.
rt::Awaitable<void> stop_probe_child(std::shared_ptr<asio::posix::stream_descriptor> in,
                                     std::unique_ptr<process::OwnedChild> child, rt::Duration grace,
                                     std::filesystem::path credentials, const rt::Clock& clock) {
  // The input stays open until this wait is over, since closing it could let the CLI exit with the
  // refresh unsaved. The arguments are owned here because probe_initialize has returned by then.
  auto refresh = wait_for_login_refresh(std::move(credentials), refresh_wait_limit, clock);
  co_await std::move(refresh);
  boost::system::error_code ec;
  in->close(ec);
  auto stop = child->shutdown({}, grace);
  co_await std::move(stop);
}

// Reads lines until the probe's answer or the end of the output.
rt::Awaitable<HarnessResult<json::Value>> read_answer(LossyLines& lines, process::OwnedChild& child,
                                                      StderrTail tail, FlushSignal flush, const rt::Clock& clock) {
  for (;;) {
    auto next = co_await lines.next_line();
    // Three outcomes: a read error, no line at the end of the output, or a line.
    if (!next) co_return harness_fail(HarnessError::io(std::move(next.error())));
    if (!*next) break;
    auto value = json::parse(**next);
    // Lines that are not JSON objects are skipped, so stray output does not fail the probe.
    if (!value || !value->is_object()) continue;
    const json::Value* type = value->find("type");
    const json::Value* response = value->find("response");
    if (!type || !type->is_string() || type->as_string() != "control_response" || !response || !response->is_object())
      continue;
    const json::Value* id = response->find("request_id");
    // Must match the id spelled out in probe_initialize's request text; if only one of them is
    // changed, the answer is skipped and the probe runs into its limit.
    if (!id || !id->is_string() || id->as_string() != probe_request_id) continue;
    const json::Value* subtype = response->find("subtype");
    if (subtype && subtype->is_string() && subtype->as_string() == "error") {
      const json::Value* error = response->find("error");
      co_return harness_fail(HarnessError::protocol(error && error->is_string() ? error->as_string()
                                                                                 : "initialize control request failed"));
    }
    co_return std::move(*response);
  }
  // The output ended without an answer. The exit status gets 200 ms to turn up and stays unset
  // otherwise; the error text is built either way.
  std::optional<int> status;
  auto wait = child.child().wait();
  auto timed_wait = rt::with_timeout(clock, std::chrono::milliseconds(200), std::move(wait));
  auto waited = co_await std::move(timed_wait);
  if (waited) status = *waited;
  // The tail is filled by a separate task, so it has to catch up before the message quotes it.
  auto flushed = StderrTail::wait_flushed(flush, clock);
  co_await std::move(flushed);
  co_return harness_fail(HarnessError::protocol(exit_error_message("claude", status, tail) +
                                                " before answering the initialize control request"));
}

}  // namespace

// Once the child runs, each path stops it: the missing-pipe path awaits the stop itself, the
// others hand the child to stop_probe_child.
rt::Awaitable<HarnessResult<json::Value>> probe_initialize(ProbeSettings settings,
                                                           std::optional<std::filesystem::path> cwd) {
  const rt::Clock& clock = settings.clock.get();
  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::spawn(probe_spec(settings.executable, cwd, settings.env, settings.project_settings));
  if (!spawned) co_return harness_fail(
        launch::spawn_failure(spawned.error(), cwd.value_or(std::filesystem::path()), executable::version_label(settings.executable, *settings.executables)));
  // The pipes are taken out first because *spawned is moved into the OwnedChild below.
  auto in_fd = std::move(spawned->stdin_pipe);
  auto out_fd = std::move(spawned->stdout_pipe);
  auto err_fd = std::move(spawned->stderr_pipe);
  StderrTail tail;
  auto flush = StderrTail::new_flush_signal();
  // Drained alongside the reading, so a child that writes much to standard error does not block on
  // a full pipe.
  if (err_fd) (void)rt::spawn(executor, drain_stderr(std::move(err_fd), tail, stderr_drain(flush)));
  auto child = std::make_unique<process::OwnedChild>(std::move(*spawned), clock, settings.env);
  if (!in_fd || !out_fd) {
    auto refresh = wait_for_login_refresh(claude::credentials_dir({}, settings.env), refresh_wait_limit, clock);
    co_await std::move(refresh);
    auto stop = child->shutdown({}, settings.kill_grace);
    co_await std::move(stop);
    co_return harness_fail(HarnessError::protocol("claude child has no stdio"));
  }
  // release() gives up the descriptor, so the stream alone closes it.
  auto in = std::make_shared<asio::posix::stream_descriptor>(executor, in_fd.release());
  std::string request = R"({"type":"control_request","request_id":"tessarin-command-probe","request":{"subtype":"initialize"}})"
                        "\n";
  auto [ec, n] = co_await asio::async_write(*in, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  // Not fatal here: a child that has already exited is reported by read_answer with its exit
  // status and error output, which says more than the failed write.
  if (ec) LOG_DEBUG(log_target, "initialize request not delivered to the discovery probe", {"error", ec.message()});
  LossyLines lines(std::move(out_fd));
  auto reading = read_answer(lines, *child, tail, flush, clock);
  auto limited = rt::with_timeout(clock, probe_limit, std::move(reading));
  auto timed = co_await std::move(limited);
  // Both branches below replace this value.
  HarnessResult<json::Value> result = harness_fail(HarnessError::protocol(""));
  if (timed) {
    result = std::move(*timed);
  } else {
    std::string text = "Claude initialize timed out after " + std::to_string(probe_limit.count()) + "s";
    // Error output may quote credentials, so it is scrubbed before it goes into the message.
    if (auto joined = tail.joined()) text += ": " + scrub_tokens(*joined);
    result = harness_fail(HarnessError::protocol(std::move(text)));
  }
  (void)rt::spawn(executor, stop_probe_child(std::move(in), std::move(child), settings.kill_grace,
                                             claude::credentials_dir({}, settings.env), clock));
  // The stop may still be running now; its refresh wait of up to 40 s and the kill grace do not
  // delay the caller.
  co_return result;
}

rt::Awaitable<HarnessResult<json::Value>> cached_initialize(InitializeCache& cache, FingerprintSource fingerprint,
                                                            ProbeRun probe, const rt::Clock& clock) {
  // Taken before the lock, so that a caller can tell a probe that finished while it waited. Say B
  // calls at 0 s and A's probe ends at 5 s: B shares that outcome, even an error. A caller at 6 s
  // probes again after an error, but reuses an answer until 125 s.
  const auto started = clock.now();
  auto guard = co_await cache.mutex.lock();
  auto& entry = cache.entry;
  auto first = fingerprint();
  if (!first) co_return harness_fail(std::move(first.error()));
  // Another login makes the stored outcome useless, so it is dropped before the reuse test.
  if (entry.credential_key != first->fingerprint) {
    entry.response.reset();
    entry.fetched_at.reset();
    entry.credential_key = first->fingerprint;
  }
  if (entry.response && entry.fetched_at) {
    const bool fresh = *entry.fetched_at >= started;
    const auto* text = std::get_if<std::string>(&*entry.response);
    if (fresh && text) co_return harness_fail(HarnessError::protocol(*text));
    if (fresh || (!text && clock.now() - *entry.fetched_at < initialize_reuse))
      co_return std::get<json::Value>(*entry.response);
  }
  auto run = probe();
  auto outcome = co_await std::move(run);
  // The login may have changed while the probe ran. The outcome then cannot be tied to one set of
  // credentials, so success and failure alike are discarded and the entry is emptied.
  auto second = fingerprint();
  if (!second) co_return harness_fail(std::move(second.error()));
  if (second->fingerprint != entry.credential_key) {
    entry = {};
    co_return harness_fail(HarnessError::protocol("Claude credentials changed during initialize; retry"));
  }
  // Set after the probe, so the reuse time counts from its end and callers who waited see it as
  // fresh.
  entry.fetched_at = clock.now();
  if (!outcome) {
    // Only the text is kept, and it is wrapped as a protocol error here and above, so waiting
    // callers get the same error as this one.
    entry.response = outcome.error().text();
    co_return harness_fail(HarnessError::protocol(outcome.error().text()));
  }
  entry.response = *outcome;
  co_return std::move(*outcome);
}

// Missing or mistyped parts give an empty list, not an error. An entry {"name":" review
// ","argumentHint":" "} becomes the command "review" with an empty description and no input_hint.
std::vector<doc::SlashCommand> commands_from_answer(const json::Value& answer) {
  std::vector<doc::SlashCommand> out;
  const json::Value* response = answer.find("response");
  const json::Value* list = response ? response->find("commands") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& element : list->as_array()) {
    const json::Value* name = element.find("name");
    if (!name || !name->is_string()) continue;
    auto trimmed = text::trim(name->as_string());
    if (trimmed.empty()) continue;
    doc::SlashCommand command{std::string(trimmed), {}, std::nullopt};
    if (const json::Value* d = element.find("description"); d && d->is_string()) command.description = d->as_string();
    if (const json::Value* h = element.find("argumentHint"); h && h->is_string())
      if (auto hint = text::trim(h->as_string()); !hint.empty()) command.input_hint = std::string(hint);
    out.push_back(std::move(command));
  }
  return out;
}

}  // namespace tessarin::harness::claude
