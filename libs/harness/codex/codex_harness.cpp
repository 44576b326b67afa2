/*
 * Finds the Codex program, asks it for models and skills, and starts the sessions that run
 * prompts. The three ways to run all go through start_runtime, which checks the request and the
 * program, spawns an app server and hands it to a session task together with the sending end of an
 * event channel; the caller gets the receiving end as a stream. Discovery goes through
 * app_server_probe with a callback that puts the question, and model lists also pass through the
 * catalog cache. Operations that need the program look it up again each time, through the shared
 * executable cache.
 */
#include "harness/codex/codex_harness.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/project_docs.hpp"
#include "harness/codex/executable.hpp"
#include "harness/codex/session_task.hpp"
#include "harness/codex/turn_requests.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/discovery/semver.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness {

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";
// The oldest version start_runtime accepts from a program it found by searching: 0.145.9 is
// refused, 0.146.0 passes.
const SemVer minimum_version{0, 146, 0, {}, {}};

}  // namespace

// `executables_` is built from the member `env_`, as the parameter has been moved from by then.
// This relies on `env_` being declared before `executables_` in the class. The clock is kept as a
// pointer and must outlive the harness.
CodexHarness::CodexHarness(std::optional<std::filesystem::path> configured, env::Environment env, const rt::Clock& clock,
                           executable::ExecutableCachePtr executables)
    : configured_(std::move(configured)), env_(std::move(env)), clock_(&clock),
      executables_(executable::shared_or_own(std::move(executables), clock, env_)) {}

std::vector<ReasoningLevel> CodexHarness::reasoning_levels() const {
  using R = ReasoningLevel;
  return {R::Minimal, R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra};
}

HarnessResult<std::filesystem::path> CodexHarness::executable() const { return codex::resolve_executable(configured_, env_, *executables_); }

// True means only that a program was found. Its version is checked in start_runtime, so a run can
// still be refused.
bool CodexHarness::is_available() const { return executable().has_value(); }

std::optional<std::filesystem::path> CodexHarness::resolve_executable() const {
  auto found = executable();
  if (!found) return std::nullopt;
  return *found;
}

bool CodexHarness::same_session_config(const SessionStart& parked, const SessionStart& next) const {
  return codex::same_session_config(parked, next);
}

bool CodexHarness::same_launch_config(const SessionStart& parked, const SessionStart& next) const {
  return codex::same_launch_config(parked, next);
}

// Fails when the program isn't found or the fingerprint can't be made; a successful result always
// holds a context.
HarnessResult<std::optional<ModelContext>> CodexHarness::model_context() const {
  auto found = executable();
  if (!found) return harness_fail(std::move(found.error()));
  auto context = credential_fingerprint(HarnessKind::Codex, *found, {}, env_, *executables_);
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional<ModelContext>(std::move(*context));
}

std::vector<Model> CodexHarness::builtin_models() const { return codex::builtin_models(); }

rt::Awaitable<HarnessResult<ModelCatalog>> CodexHarness::refresh_model_catalog(bool force) {
  auto found = executable();
  if (!found) co_return harness_fail(std::move(found.error()));
  const std::filesystem::path program = *found;
  const rt::Clock& clock = *clock_;
  // Both callbacks own copies of the program path, the environment and the cache handle, so they
  // don't reach through `this`. The clock is the exception: the attempt holds a reference to it.
  catalog::ContextSource context = [program, env = env_, executables = executables_]() -> HarnessResult<ModelContext> {
    return credential_fingerprint(HarnessKind::Codex, program, {}, env, *executables);
  };
  catalog::DiscoveryAttempt attempt = [program, &clock, env = env_,
                                       executables = executables_]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    codex::ProbeQuestion ask = [](JsonRpcClient client) -> rt::Awaitable<HarnessResult<json::Value>> {
      auto models = co_await codex::fetch_model_list(std::move(client));
      if (!models) co_return harness_fail(std::move(models.error()));
      // A probe question has to answer with a JSON value, so the typed models are written to JSON
      // here and read back once the probe returns.
      json::Array list;
      for (auto& model : *models) list.push_back(json::to_value(model));
      co_return json::Value(std::move(list));
    };
    auto probe = codex::app_server_probe(program, std::nullopt, "model discovery timed out", std::move(ask), env, clock, executables);
    auto answer = co_await std::move(probe);
    if (!answer) co_return harness_fail(std::move(answer.error()));
    std::vector<Model> models;
    for (const auto& value : answer->as_array()) {
      auto model = json::read<Model>(value);
      // A value that can't be read back is left out and doesn't fail the discovery.
      if (model) models.push_back(std::move(*model));
    }
    co_return models;
  };
  auto refresh = catalog::refresh_cached(cache_, std::move(context), force, catalog::default_deadline, std::move(attempt),
                                         clock);
  co_return co_await std::move(refresh);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> CodexHarness::discover_models() {
  auto found = executable();
  if (!found) co_return harness_fail(std::move(found.error()));
  auto refresh = refresh_model_catalog(false);
  auto refreshed = co_await std::move(refresh);
  if (refreshed) co_return std::move(refreshed->models);
  // A missing program or a needed login is passed on to the caller. Other refresh failures, such
  // as an empty catalog, are logged and answered with the fixed list.
  auto kind = refreshed.error().discovery_kind();
  if (kind == ModelDiscoveryKind::MissingExecutable || kind == ModelDiscoveryKind::AuthRequired)
    co_return harness_fail(std::move(refreshed.error()));
  LOG_WARN(log_target, "Model discovery failed", {"error", refreshed.error().text()}, {"source", "static"});
  co_return codex::builtin_models();
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> CodexHarness::builtin_commands() {
  co_return std::vector<doc::SlashCommand>{
      {"compact", "Compact this conversation's context", std::nullopt},
      {"review", "Review uncommitted changes, or supply review instructions", "optional instructions"}};
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> CodexHarness::list_skills(ListingPlace place) {
  const auto cwd = std::move(place.folder);
  const bool project_skills = place.project_settings;
  auto found = executable();
  if (!found) co_return harness_fail(std::move(found.error()));
  // An empty folder stays unset: the request then names no `cwds` and asks for no reload, and the
  // probe gets no folder either.
  std::optional<std::filesystem::path> folder;
  if (!cwd.empty()) folder = cwd;
  codex::ProbeQuestion ask = [folder](JsonRpcClient client) -> rt::Awaitable<HarnessResult<json::Value>> {
    json::Object params;
    if (folder) {
      params.set("cwds", json::Array{json::Value(folder->string())});
      params.set("forceReload", true);
    }
    auto request = client.request(std::string("skills/list"), std::move(params));
    auto answer = co_await std::move(request);
    if (!answer) co_return harness_fail(HarnessError::protocol(answer.error().chain_text()));
    co_return std::move(*answer);
  };
  auto probe = codex::app_server_probe(*found, folder, "command discovery timed out", std::move(ask), env_, *clock_, executables_);
  auto answer = co_await std::move(probe);
  if (!answer) co_return harness_fail(std::move(answer.error()));
  co_return codex::skills_from_answer(*answer, project_skills);
}

// The order matters: request checks come first, then the program, then the file reads, and the
// server is spawned last, so a refusal in an earlier step leaves no child process behind.
rt::Awaitable<HarnessResult<EventStreamPtr>> CodexHarness::start_runtime(SessionStart start, EventSink sink, bool title,
                                                                          bool idle) {
  auto command = codex::command_request(start.prompt, start.resume.value_or(""));
  if (!command) co_return harness_fail(std::move(command.error()));
  if (*command) {
    // Compacting works on an existing thread, so it needs a conversation to resume. "review"
    // passes this test without one.
    if ((*command)->method == "thread/compact/start" && !start.resume)
      co_return harness_fail(HarnessError::protocol("/compact needs an existing Codex conversation"));
    if (!start.attachments.empty())
      co_return harness_fail(HarnessError::protocol("Codex commands cannot include attachments; send them in a separate prompt"));
  }
  auto found = executable();
  if (!found) co_return harness_fail(std::move(found.error()));
  std::error_code ec;
  // Resolves symlinks once, so the version probe, the server launch and the session task all use
  // the same path. It also fails here if the file has gone since the lookup.
  auto program = std::filesystem::canonical(*found, ec);
  if (ec) co_return harness_fail(HarnessError::io(Error(ec.message(), ec)));
  // A configured path is used whatever its version. The probe runs through run_blocking so that
  // waiting for it doesn't hold up the executor.
  if (!configured_) {
    auto probe = [program, executables = executables_] { return executables->probe_version(program); };
    auto version = co_await rt::run_blocking(std::move(probe));
    // Only a version that was read and is too low stops the run. If the probe fails or finds no
    // version, the run goes on.
    if (version && *version && **version < minimum_version)
      co_return harness_fail(HarnessError::protocol(
          fmt::format("Codex CLI {} is too old; update it to {} or newer (npm install -g @openai/codex@latest)",
                      (*version)->to_string(), minimum_version.to_string())));
  }
  // The chat's sandbox holds for its runs; a title thread only reads.
  if (title) start.sandbox = SandboxMode::ReadOnly;
  // The project's text for a chat, and the folder as it resolves, read
  // once: with the project's settings off, Codex is kept out of the
  // project by both spellings of its folder.
  struct Read {
    // Stays empty for a title thread.
    std::string project_docs;
    // Stays empty when the project's settings are on.
    std::filesystem::path resolved_cwd;
  };
  Read read;
  const bool keeps_out = !start.project_settings;
  // Only a title thread with the project's settings on needs neither value, and it skips the trip
  // to the blocking pool.
  if (!title || keeps_out) {
    auto reading = [cwd = start.cwd, env = env_, title, keeps_out] {
      Read out;
      if (!title) out.project_docs = codex::read_project_docs(cwd, "codex", env);
      if (keeps_out) out.resolved_cwd = codex::resolved_folder(cwd);
      return out;
    };
    auto done = co_await rt::run_blocking(std::move(reading));
    if (!done) co_return harness_fail(HarnessError::io(done.error()));
    read = std::move(*done);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Takes `start` with the sandbox already settled above. It has to come before the session input
  // is built, which moves `start` away.
  auto server = codex::spawn_app_server(executor, program, start, env_, *executables_);
  if (!server) co_return harness_fail(std::move(server.error()));
  auto channel = rt::channel<AgentEvent>(codex::event_channel_capacity);
  codex::SessionTaskInput input{std::move(*server), program, env_, std::move(start), std::move(sink),
                                std::move(channel.sender), *clock_};
  input.executables = executables_;
  // `sink` was moved into the input, so its stop and background task handles are taken from
  // `input.sink`; the local one must not be read any more.
  input.interrupt = input.sink.stop;
  input.running_commands = input.sink.background_tasks;
  input.title = title;
  input.idle = idle;
  input.project_docs = std::move(read.project_docs);
  input.resolved_cwd = std::move(read.resolved_cwd);
  (void)rt::spawn(executor, codex::session_task(std::move(input)));
  // The session task was spawned, not awaited, so the caller gets the stream while the session is
  // still running.
  co_return stream_from(std::move(channel.receiver));
}

// Strips what belongs to the chat, so the title comes from a fresh thread without its history,
// attachments, model options, instructions or MCP server, and with nothing approved automatically.
// start_runtime adds the read-only sandbox because `title` is true.
rt::Awaitable<HarnessResult<EventStreamPtr>> CodexHarness::generate_title(SessionStart start, EventSink sink) {
  start.resume.reset();
  start.attachments.clear();
  start.model_options = {};
  start.instructions.reset();
  start.mcp_server.reset();
  start.auto_approve = false;
  co_return co_await start_runtime(std::move(start), std::move(sink), true, false);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> CodexHarness::run_idle(SessionStart start, EventSink sink) {
  co_return co_await start_runtime(std::move(start), std::move(sink), false, true);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> CodexHarness::run(SessionStart start, EventSink sink) {
  co_return co_await start_runtime(std::move(start), std::move(sink), false, false);
}

// Both callbacks copy the environment and the cache handle, but the clock is held by pointer and
// must outlive the factory and its harnesses. No path is configured here, so harnesses made this
// way search for the program and get the minimum version check.
HarnessFactory codex_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == HarnessKind::Codex) info = builtin;
  return HarnessFactory{
      .info = std::move(info),
      .available = [env, executables] { return codex::resolve_executable(std::nullopt, env, *executables).has_value(); },
      .make = [env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        return std::make_shared<CodexHarness>(std::nullopt, env, *clock, executables);
      }};
}

}  // namespace tessarin::harness
