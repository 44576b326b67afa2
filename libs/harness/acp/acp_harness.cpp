/*
 * Runs coding agents as child processes and talks JSON-RPC to them over stdin and stdout, for chat
 * sessions and for short probes that list models or commands. A chat goes through `run`, which
 * starts the child and the client, hands both to a spawned session task and returns a stream fed
 * by that task through a channel. Model listing takes a fingerprint of program and credentials,
 * then lets the catalog cache decide whether to probe. Command and skill listings start from what
 * the agent announces and combine it with the skills on disk. Several coroutines and callbacks
 * hold `this`, so the harness must outlive any call still being awaited.
 */
#include "harness/acp/acp_harness.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "harness/acp/command_discovery.hpp"
#include "harness/acp/handshake.hpp"
#include "harness/acp/launch.hpp"
#include "harness/acp/session_models.hpp"
#include "harness/acp/session_task.hpp"
#include "harness/acp/setup_request.hpp"
#include "harness/acp/skill_commands.hpp"
#include "harness/acp/system_messages.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/instructions/own_reading.hpp"
#include "harness/pi/command_skills.hpp"
#include "harness/skills/discover.hpp"

namespace tessarin::harness::acp {

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";

// The reader's end of a session. Destroying it cancels a token the session task also holds as
// `stream_dropped`, which is how the task learns that nobody reads its events any more.
class AcpEventStream final : public EventStream {
public:
  AcpEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~AcpEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

// Takes only the messages already queued and never waits for more. Requests get the JSON-RPC
// "method not found" code, so the agent is not left waiting for an answer; other messages are
// taken off the queue and dropped.
rt::Awaitable<void> answer_discovery_requests(JsonRpcClient client, rt::Receiver<JsonRpcIncoming>& incoming) {
  while (auto item = incoming.try_recv())
    if (auto* request = std::get_if<JsonRpcRequest>(&*item))
      client.respond_error(request->id, -32601, "unsupported during discovery");
  co_return;
}

}  // namespace

// The test is one-sided: the next start may change or add a setting, but may not leave out one the
// parked session had. Parked with model "a", a next start with model "b" passes and one without a
// model fails; parked without a model, both pass. The folder must be equal.
bool same_session_config(const SessionStart& parked, const SessionStart& next) {
  if (parked.cwd != next.cwd) return false;
  if (!next.model && parked.model) return false;
  if (!next.reasoning && parked.reasoning) return false;
  // Only the keys are looked up, not the values: a parked option `x` = 1 accepts `x` = 2 in the
  // next start, but not a start without `x`.
  for (const auto& [key, value] : parked.model_options.entries)
    if (next.model_options.find(key) == nullptr) return false;
  return true;
}

bool AcpHarness::same_session_config(const SessionStart& parked, const SessionStart& next) const {
  // The `acp::` is needed: inside the class the bare name finds this member, which would then call
  // itself without end.
  return acp::same_session_config(parked, next);
}

bool AcpHarness::is_available() const {
  // Handed over as a function, so the look for an installed server runs only if the availability
  // check calls it.
  auto managed = [this] { return installed_pinned_server(agent_, env_); };
  return acp::is_available(agent_.search_spec(env_), agent_.executable, managed, env_, *executables_);
}

// Antigravity takes the path from its resolved command, where an error or an npm adapter both give
// no path. Every other agent takes the first of three: the configured executable, the path in its
// environment variable, then a search by command name. The first two are returned as given,
// without a search.
std::optional<std::filesystem::path> AcpHarness::resolve_executable() const {
  if (agent_.kind == HarnessKind::Antigravity) {
    auto resolved = resolve_command(agent_, env_, *executables_);
    if (!resolved) return std::nullopt;
    if (auto* direct = std::get_if<DirectCommand>(&*resolved)) return direct->program;
    if (auto* server = std::get_if<InstalledServerCommand>(&*resolved)) return server->program;
    return std::nullopt;
  }
  if (agent_.executable) return agent_.executable;
  if (auto value = env_.non_empty(agent_.executable_env)) return std::filesystem::path(*value);
  auto candidates = agent_.candidate_paths ? agent_.candidate_paths(env_) : std::vector<std::filesystem::path>{};
  return npm_tools::find_executable(agent_.command_name, std::move(candidates), env_, *executables_);
}

// What the model cache compares to tell whether a catalog still belongs to this program and
// account, so anything that can change the models on offer has to feed into it.
HarnessResult<ModelContext> AcpHarness::fingerprint() const {
  auto resolved = resolve_command(agent_, env_, *executables_);
  if (!resolved) return harness_fail(std::move(resolved.error()));
  std::filesystem::path program;
  if (auto* direct = std::get_if<DirectCommand>(&*resolved)) program = direct->program;
  else if (auto* server = std::get_if<InstalledServerCommand>(&*resolved)) program = server->program;
  else {
    // Before the adapter is installed there is no path, so the package text stands in for the
    // program. The program part of the fingerprint therefore changes once the binary is there.
    auto& npm = std::get<NpmAdapterCommand>(*resolved);
    auto bin = adapter_install::installed_bin(npm.package, npm.bin, env_);
    program = bin ? *bin : std::filesystem::path(npm.package.text());
  }
  std::vector<std::filesystem::path> extra;
  if (agent_.kind == HarnessKind::Antigravity) {
    auto home = antigravity_paths::gemini_home(env_);
    if (!home) return harness_fail(std::move(home.error()));
    // The paths are listed whether or not the files exist; nothing here opens them.
    for (const char* file : {"settings.json", "oauth_creds.json", "google_accounts.json", "credentials.json", "auth.json"})
      extra.push_back(*home / "antigravity-acp" / file);
  }
  return credential_fingerprint(agent_.kind, program, extra, env_, *executables_);
}

// On success the optional is always filled; a fingerprint that cannot be taken is an error, not an
// empty value.
HarnessResult<std::optional<ModelContext>> AcpHarness::model_context() const {
  auto context = fingerprint();
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional<ModelContext>(std::move(*context));
}

// One probe session: initialize, session/new in the home folder, the
// models of its state.
rt::Awaitable<HarnessResult<std::vector<Model>>> AcpHarness::probe_models() {
  const auto& clock = *clock_;
  // Started in the home folder with no session environment, so the models found do not depend on a
  // project.
  auto spawning = spawn_agent(agent_, home_dir_or_dot(env_).string(), {}, env_, clock, executables_);
  auto child = co_await std::move(spawning);
  if (!child) co_return harness_fail(std::move(child.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = JsonRpcClient::start(executor, std::move(child->stdin_pipe), std::move(child->stdout_pipe));
  auto client = started.client;
  auto& incoming = started.incoming;
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // lives past the await below. A temporary would be gone before the coroutine first ran.
  auto attempt = [&]() -> rt::Awaitable<HarnessResult<json::Value>> {
    auto init = setup_request(client, incoming, "initialize", initialize_params(agent_.kind), clock);
    auto initialized = co_await std::move(init);
    if (!initialized) co_return harness_fail(std::move(initialized.error()));
    // Refuses what the agent asked while initializing, before the next request is sent to it.
    co_await answer_discovery_requests(client, incoming);
    json::Object params;
    params.set("cwd", home_dir_or_dot(env_).string());
    params.set("mcpServers", json::Array{});
    auto creating = setup_request(client, incoming, "session/new", std::move(params), clock);
    co_return co_await std::move(creating);
  };
  // One limit covers both requests together. The result is nested: an outer failure means the time
  // ran out, an inner one that a request failed.
  auto bounded = rt::with_timeout(clock, agent_.discovery_timeout, attempt());
  auto reply = co_await std::move(bounded);
  client = JsonRpcClient();
  // Comes before the reply is looked at, so the child is shut down on every outcome: models, error
  // or timeout. An early return placed above this would skip it.
  auto stopping = child->child->shutdown({}, agent_.timings.kill_grace);
  co_await std::move(stopping);
  if (!reply) {
    // The cast cuts to whole seconds: a limit of 1500 ms reads as 1s in the message.
    auto text = fmt::format("{} model discovery did not complete within {}s", agent_.display_name,
                            std::chrono::duration_cast<std::chrono::seconds>(agent_.discovery_timeout).count());
    if (auto tail = child->tail.joined()) text += "; stderr: " + *tail;
    co_return harness_fail(HarnessError::model_discovery(std::move(text), ModelDiscoveryKind::Timeout));
  }
  if (!*reply) {
    // The sign-in case is recognised by the error's text, so this depends on the client writing
    // the code in exactly this form. With other wording the user would get the raw error instead
    // of the hint to connect an account.
    if (reply->error().text().find("(code -32000)") != std::string::npos)
      co_return harness_fail(HarnessError::model_discovery(
          fmt::format("{0} isn't signed in. Open Settings \xe2\x86\x92 Providers \xe2\x86\x92 {0} and connect an account.",
                      agent_.display_name),
          ModelDiscoveryKind::AuthRequired));
    co_return harness_fail(std::move(reply->error()));
  }
  auto models = session_models(**reply, agent_.builtin_models);
  if (agent_.fold_effort_variants) models = fold_effort_variants(std::move(models));
  // An empty list counts as a failure, which `discover_models` answers with the built-in models.
  if (models.empty())
    co_return harness_fail(HarnessError::model_discovery("Harness returned an empty model catalog", ModelDiscoveryKind::Failed));
  co_return models;
}

rt::Awaitable<HarnessResult<ModelCatalog>> AcpHarness::refresh_model_catalog(bool force) {
  // Taken once up front, so an agent that cannot be resolved fails before any refresh starts, and
  // to log which program is asked.
  auto context = fingerprint();
  if (!context) co_return harness_fail(std::move(context.error()));
  catalog::log_discovery_binary(*context);
  // A function rather than the value above, so the refresh can take the fingerprint anew whenever
  // it needs the current one.
  catalog::ContextSource source = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    // Devin lists its models on its own command line, not in a session.
    if (agent_.kind == HarnessKind::Devin) {
      auto resolved = resolve_command(agent_, env_, *executables_);
      if (!resolved) co_return harness_fail(std::move(resolved.error()));
      // Only a direct command or an installed server gives a program to run here. An npm adapter
      // is an error, while `fingerprint` accepts one.
      std::filesystem::path program;
      if (auto* direct = std::get_if<DirectCommand>(&*resolved)) program = direct->program;
      else if (auto* server = std::get_if<InstalledServerCommand>(&*resolved)) program = server->program;
      else co_return harness_fail(HarnessError::protocol("Devin has no program to list its models"));
      auto listing = list_devin_models(program, agent_.discovery_timeout, *devin_cache_, env_, *clock_);
      co_return co_await std::move(listing);
    }
    auto probing = probe_models();
    co_return co_await std::move(probing);
  };
  auto refreshing = catalog::refresh_cached(cache_, std::move(source), force,
                                            catalog::attempts_deadline(agent_.discovery_timeout), std::move(attempt),
                                            *clock_);
  co_return co_await std::move(refreshing);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discover_models() {
  // Checked first so that a command that cannot be resolved is returned as that error, before the
  // fallback to built-in models comes into play.
  auto resolved = resolve_command(agent_, env_, *executables_);
  if (!resolved) co_return harness_fail(std::move(resolved.error()));
  auto refreshing = refresh_model_catalog(true);
  auto refreshed = co_await std::move(refreshing);
  if (refreshed) co_return std::move(refreshed->models);
  const auto kind = refreshed.error().discovery_kind();
  // Only a timeout or a failed discovery falls back to the built-in list. A missing sign-in and
  // errors of no discovery kind reach the caller, and Devin never falls back.
  // `refresh_model_catalog` itself has no such fallback.
  if (agent_.kind != HarnessKind::Devin && (kind == ModelDiscoveryKind::Timeout || kind == ModelDiscoveryKind::Failed)) {
    LOG_WARN(log_target, "Model discovery failed", {"error", refreshed.error().text()});
    co_return agent_.builtin_models;
  }
  co_return harness_fail(std::move(refreshed.error()));
}

// Returns as soon as the session task is spawned. No request has been sent to the agent by then,
// so success here does not mean that the agent accepted the session.
rt::Awaitable<HarnessResult<EventStreamPtr>> AcpHarness::run(SessionStart start, EventSink sink) {
  const auto& clock = *clock_;
  std::unique_ptr<instructions::OwnReadingWatch> reading;
  if (!start.project_settings && !start.cwd.empty()) {
    // No switch tells an ACP agent to leave the project's instruction files
    // to the engine, and it follows whatever link or import is there: it
    // starts where they stay within the checkout, and the session task
    // asks the watch once the agent has made its session.
    auto judging = instructions::watch_own_reading(agent_.display_name, start.cwd, env_);
    auto judged = co_await std::move(judging);
    // Judged before the spawn, so a failure here leaves no process behind.
    if (!judged) co_return harness_fail(std::move(judged.error()));
    reading = std::move(*judged);
  }
  auto spawning = spawn_agent(agent_, start.cwd, start.env, env_, clock, executables_);
  auto child = co_await std::move(spawning);
  if (!child) co_return harness_fail(std::move(child.error()));
  if (!child->stdin_pipe) co_return harness_fail(HarnessError::protocol("agent child has no stdin"));
  if (!child->stdout_pipe) co_return harness_fail(HarnessError::protocol("agent child has no stdout"));
  // A Devin model stands for one of several Devin ids: its catalog says which.
  std::optional<DevinSelection> devin;
  if (agent_.kind == HarnessKind::Devin && start.model && !start.model->empty()) {
    auto resolving = resolve_or_install_command(agent_, env_, clock, executables_);
    auto command = co_await std::move(resolving);
    if (!command) co_return harness_fail(std::move(command.error()));
    auto listing = list_devin_models(command->program, agent_.discovery_timeout, *devin_cache_, env_, clock);
    auto listed = co_await std::move(listing);
    // A failed listing is not an error by itself: the session goes on with `devin` empty, except
    // for the model checked below. On success the routes are read from the shared cache, under its
    // lock because other calls use the same cache.
    if (listed) {
      auto guard = co_await devin_cache_->mutex.lock();
      if (devin_cache_->catalog) devin = devin_selection(devin_cache_->catalog->routes, *start.model, start.model_options);
    }
    // This model cannot start without a selection. An option that is missing or not a string shows
    // as "default": lead "x" with no sidekick reads "does not offer lead x with sidekick default".
    if (!devin && *start.model == "fusion") {
      const auto option = [&](std::string_view key) {
        const auto* given = start.model_options.find(key);
        return given != nullptr && given->is_string() ? given->as_string() : std::string("default");
      };
      co_return harness_fail(HarnessError::protocol(fmt::format(
          "Devin Fusion does not offer lead {} with sidekick {}; pick another sidekick", option("lead"), option("sidekick"))));
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  std::function<void(std::string)> on_link;
  // The callback ignores the link's text and only cancels the sign-in token. The session task gets
  // the same token, so it can tell that the agent asked for a sign-in.
  if (agent_.kind == HarnessKind::Antigravity) on_link = [token = child->sign_in](std::string) { token.cancel(); };
  auto started = JsonRpcClient::start(executor, std::move(child->stdin_pipe), std::move(child->stdout_pipe), on_link);
  auto channel = rt::channel<AgentEvent>(event_capacity);
  rt::CancellationToken dropped;
  // Hands the child, the client and the channel's sender to the task. `start` is moved away here,
  // so code that reads its model or folder must stay above.
  SessionTaskInput input{
      .agent = agent_,
      .start = std::move(start),
      .sink = std::move(sink),
      .events = std::move(channel.sender),
      .stream_dropped = dropped,
      .child = std::move(child->child),
      .client = std::move(started.client),
      .incoming = std::move(started.incoming),
      .tail = child->tail,
      .flushed = child->flushed,
      .sign_in = child->sign_in,
      .env = env_,
      .clock = clock,
      .devin = std::move(devin),
      .devin_catalog = agent_.kind == HarnessKind::Devin ? devin_cache_ : nullptr,
      .executables = executables_,
      .own_reading = std::move(reading),
  };
  (void)rt::spawn(executor, session_task(std::move(input)));
  EventStreamPtr stream = std::make_unique<AcpEventStream>(std::move(channel.receiver), std::move(dropped));
  // The wrapper owns the inner stream, so dropping the wrapper still cancels the session's token.
  if (agent_.kind == HarnessKind::Antigravity) stream = std::make_unique<SystemMessageStream>(std::move(stream));
  co_return stream;
}

// Takes the discovery result with its error, if any, and leaves it to the merge to weigh that
// against the skills. An agent without skill folders, or a failed read, adds no skills and raises
// no error.
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> AcpHarness::with_skill_commands(
    HarnessResult<std::vector<doc::SlashCommand>> discovered) {
  std::vector<doc::SlashCommand> skills;
  if (agent_.skill_dirs) {
    // The folders are worked out here and moved into the closure, so the blocking work does not
    // touch the harness. The disk read is kept off the executor, which would otherwise stall.
    auto reading = [folders = agent_.skill_dirs(env_)] { return skill_commands(folders); };
    auto read = co_await rt::run_blocking(std::move(reading));
    if (read) skills = std::move(*read);
  }
  co_return merge_skill_commands(std::move(discovered), agent_.hidden_commands, std::move(skills));
}

// The first successful list is kept for later calls; a failure is not, so the next call starts the
// agent again.
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> AcpHarness::builtin_commands() {
  HarnessResult<std::vector<doc::SlashCommand>> found;
  {
    // Held across the whole probe, so callers arriving together wait for one agent process instead
    // of each starting their own. The block ends before the skills are read, so that disk work
    // does not hold the lock.
    auto guard = co_await default_commands_mutex_.lock();
    if (default_commands_) {
      // The kept list is without skills; they are merged anew on each call.
      found = *default_commands_;
    } else {
      auto discovering = spawn_and_initialize(agent_, std::nullopt, env_, *clock_, executables_);
      found = co_await std::move(discovering);
      if (found) default_commands_ = *found;
    }
  }
  auto merging = with_skill_commands(std::move(found));
  co_return co_await std::move(merging);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> AcpHarness::announced_commands(std::filesystem::path cwd) {
  // Copies the folder, because the cache call below takes `cwd` as well.
  skills::CommandsProbe probe = [this, cwd]() -> rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> {
    // An empty folder is passed on as none, not as an empty path.
    auto discovering = spawn_and_initialize(agent_, cwd.empty() ? std::nullopt : std::optional(cwd.string()), env_,
                                            *clock_, executables_);
    co_return co_await std::move(discovering);
  };
  auto listing = skills::cached_commands(folder_commands_, cwd, std::move(probe), *clock_);
  co_return co_await std::move(listing);
}

// The cache holds only the agent's own commands. Skills are added after it, so one new on disk
// appears without waiting for a cached list to expire.
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> AcpHarness::list_commands(ListingPlace place) {
  auto listing = announced_commands(std::move(place.folder));
  auto listed = co_await std::move(listing);
  auto merging = with_skill_commands(std::move(listed));
  co_return co_await std::move(merging);
}

// The skills on disk, marked where one of the agent's commands invokes them.
rt::Awaitable<HarnessResult<std::vector<Skill>>> AcpHarness::list_skills(ListingPlace place) {
  const auto cwd = std::move(place.folder);
  auto discovering = skills::discover_skills(agent_.kind, cwd, env_);
  auto found = co_await std::move(discovering);
  if (!found) co_return harness_fail(std::move(found.error()));
  // Asks for the bare announced list on purpose: `list_commands` adds the skills from disk, which
  // would then pass for commands of the agent. If the agent cannot list its commands, the whole
  // call fails, even though skills were found.
  auto listing = announced_commands(cwd);
  auto commands = co_await std::move(listing);
  if (!commands) co_return harness_fail(std::move(commands.error()));
  pi::merge_command_skills(agent_.kind, *found, *commands);
  co_return std::move(*found);
}

// The two callbacks outlive this call, so they copy the kind, environment and executable cache.
// The clock is held by pointer only and must live as long as the factory and the harnesses it
// makes.
HarnessFactory acp_factory(HarnessKind kind, env::Environment env, const rt::Clock& clock,
                           executable::ExecutableCachePtr executables) {
  // Stays default-constructed when no built-in entry has this kind.
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == kind) info = builtin;
  return HarnessFactory{
      .info = std::move(info),
      .available = [kind, env, clock = &clock, executables] {
        // Looked up on each call. A kind with no ACP agent reads as unavailable here, and is an
        // error in `make`. The harness built for the check is a temporary, separate from any that
        // `make` returns.
        auto agent = agent_for(kind);
        return agent && AcpHarness(*agent, env, *clock, executables).is_available();
      },
      .make = [kind, env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        auto agent = agent_for(kind);
        if (!agent) return harness_fail(HarnessError::protocol("not an ACP agent"));
        return std::make_shared<AcpHarness>(std::move(*agent), env, *clock, executables);
      }};
}

}  // namespace tessarin::harness::acp
