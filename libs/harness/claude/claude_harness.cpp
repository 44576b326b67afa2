#include "harness/claude/claude_harness.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/claude/catalog.hpp"
#include "harness/claude/paths.hpp"
#include "harness/claude/transcript.hpp"
#include "harness/claude/user_content.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/skills/discover.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr std::string_view log_target = "tessarin_harness::claude";
constexpr std::chrono::seconds catalog_deadline{35};

}  // namespace

std::vector<ReasoningLevel> ClaudeHarness::reasoning_levels() const {
  return {ReasoningLevel::Low, ReasoningLevel::Medium, ReasoningLevel::High, ReasoningLevel::Xhigh, ReasoningLevel::Max};
}

bool ClaudeHarness::is_available() const {
  return find_executable(settings_.executable, env_, *settings_.executables).has_value();
}

std::optional<std::filesystem::path> ClaudeHarness::resolve_executable() const {
  auto found = find_executable(settings_.executable, env_, *settings_.executables);
  if (!found) return std::nullopt;
  return *found;
}

bool ClaudeHarness::same_session_config(const SessionStart& running, const SessionStart& next) const {
  // A read-only chat is launched without the permission bypass.
  const bool read_only = running.sandbox == SandboxMode::ReadOnly;
  return running.cwd == next.cwd && running.auto_approve == next.auto_approve &&
         read_only == (next.sandbox == SandboxMode::ReadOnly) && running.project_settings == next.project_settings;
}

// A changed sandbox is applied by the session (its permission answers), so
// it makes the runtime reconfigure rather than keep.
bool ClaudeHarness::same_launch_config(const SessionStart& running, const SessionStart& next) const {
  return running.cwd == next.cwd && running.sandbox == next.sandbox && base_args(running) == base_args(next) &&
         running.project_settings == next.project_settings;
}

HarnessResult<ModelContext> ClaudeHarness::fingerprint() const {
  auto program = find_executable(settings_.executable, env_, *settings_.executables);
  if (!program) return harness_fail(std::move(program.error()));
  return credential_fingerprint(HarnessKind::ClaudeCode, *program, {}, env_, *settings_.executables);
}

HarnessResult<std::optional<ModelContext>> ClaudeHarness::model_context() const {
  auto context = fingerprint();
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional<ModelContext>(std::move(*context));
}

std::vector<Model> ClaudeHarness::builtin_models() const { return claude::builtin_models(user_settings_file(env_)); }

rt::Awaitable<HarnessResult<json::Value>> ClaudeHarness::initialize_answer() {
  FingerprintSource source = [this] { return fingerprint(); };
  ProbeRun probe = [this]() -> rt::Awaitable<HarnessResult<json::Value>> {
    auto program = find_executable(settings_.executable, env_, *settings_.executables);
    if (!program) co_return harness_fail(std::move(program.error()));
    ProbeSettings probe_settings{*program, env_, settings_.timings.kill_grace, settings_.clock, settings_.executables};
    auto op = probe_initialize(std::move(probe_settings), std::nullopt);
    co_return co_await std::move(op);
  };
  auto op = cached_initialize(initialize_cache_, std::move(source), std::move(probe), settings_.clock.get());
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<ModelCatalog>> ClaudeHarness::refresh_model_catalog(bool force) {
  auto first = fingerprint();
  if (!first) co_return harness_fail(std::move(first.error()));
  catalog::log_discovery_binary(*first);
  catalog::ContextSource source = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    auto answer = co_await initialize_answer();
    if (!answer) co_return harness_fail(std::move(answer.error()));
    co_return parse_model_catalog(*answer, user_settings_file(env_));
  };
  auto op = catalog::refresh_cached(model_catalog_cache_, std::move(source), force, catalog_deadline,
                                    std::move(attempt), settings_.clock.get());
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> ClaudeHarness::discover_models() {
  auto program = find_executable(settings_.executable, env_, *settings_.executables);
  if (!program) co_return harness_fail(std::move(program.error()));
  auto refreshed = co_await refresh_model_catalog(false);
  if (refreshed) co_return std::move(refreshed->models);
  LOG_WARN(log_target, "Claude model discovery failed", {"error", refreshed.error().text()}, {"source", "static"});
  co_return builtin_models();
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> ClaudeHarness::probe_commands(
    std::optional<ListingPlace> place) {
  HarnessResult<json::Value> answer = harness_fail(HarnessError::protocol(""));
  if (place) {
    auto program = find_executable(settings_.executable, env_, *settings_.executables);
    if (!program) co_return harness_fail(std::move(program.error()));
    ProbeSettings probe_settings{*program,       env_, settings_.timings.kill_grace, settings_.clock, settings_.executables,
                                 place->project_settings};
    std::optional<std::filesystem::path> cwd = std::move(place->folder);
    auto op = probe_initialize(std::move(probe_settings), cwd);
    answer = co_await std::move(op);
  } else {
    answer = co_await initialize_answer();
  }
  if (!answer) co_return harness_fail(std::move(answer.error()));
  co_return commands_from_answer(*answer);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> ClaudeHarness::builtin_commands() {
  co_return co_await probe_commands(std::nullopt);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> ClaudeHarness::list_commands(ListingPlace place) {
  skills::CommandsProbe probe = [this, place]() { return probe_commands(place); };
  // A folder listed with its project's settings and without them are not
  // the same listing: the cache keys them apart.
  const auto key = place.project_settings ? place.folder : place.folder / "";
  auto op = skills::cached_commands(command_cache_, key, std::move(probe), settings_.clock.get());
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> ClaudeHarness::list_skills(ListingPlace place) {
  auto discover = skills::discover_skills(HarnessKind::ClaudeCode, place.folder, env_);
  auto found = co_await std::move(discover);
  if (!found) co_return harness_fail(std::move(found.error()));
  auto listing = list_commands(std::move(place));
  auto commands = co_await std::move(listing);
  if (!commands) co_return harness_fail(std::move(commands.error()));
  std::vector<Skill> out;
  for (auto& skill : *found) {
    if (skills::is_agents_skills_dir(skill.path)) {
      out.push_back(std::move(skill));
      continue;
    }
    if (!proto::invocation::is_command_name(skill.name)) continue;
    bool listed = false;
    for (const auto& c : *commands)
      if (c.name == skill.name) listed = true;
    if (!listed) continue;
    skill.command = proto::SkillCommand{skill.name, HarnessKind::ClaudeCode};
    out.push_back(std::move(skill));
  }
  co_return out;
}

SessionStart ClaudeHarness::title_request(SessionStart start) {
  start.resume.reset();
  start.instructions.reset();
  start.mcp_server.reset();
  start.attachments.clear();
  start.model_options = {};
  start.auto_approve = false;
  return start;
}

rt::Awaitable<HarnessResult<EventStreamPtr>> ClaudeHarness::generate_title(SessionStart start, EventSink sink) {
  auto request = title_request(std::move(start));
  auto op = start_session(std::move(request), std::move(sink), true);
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> ClaudeHarness::run(SessionStart start, EventSink sink) {
  auto op = start_session(std::move(start), std::move(sink), false);
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> ClaudeHarness::start_session(SessionStart start, EventSink sink,
                                                                         bool title) {
  auto configured = settings_.executable;
  auto find = [configured, env = env_, executables = settings_.executables] {
    return find_executable(configured, env, *executables);
  };
  auto found = co_await rt::run_blocking(std::move(find));
  if (!found) co_return harness_fail(HarnessError::from(found.error()));
  if (!*found) co_return harness_fail(std::move(found->error()));
  const std::filesystem::path program = std::move(**found);

  ClaudeNormalizer seed;
  std::optional<std::string> notice;
  if (start.resume) {
    auto dir = config_dir(start.env, env_);
    auto id = *start.resume;
    auto scan = [dir, id] { return scan_transcript(dir, id); };
    auto scanned = co_await rt::run_blocking(std::move(scan));
    if (scanned) {
      seed = std::move(scanned->first);
      if (scanned->second == TranscriptStatus::NoConversation) {
        LOG_INFO(log_target, "no conversation to resume; starting a new session", {"session_id", id});
        start.resume.reset();
        notice = std::string(restore_notice);
      }
    }
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto launched = launch_command(executor, program, start, title, env_, settings_.clock.get(), *settings_.executables,
                                 settings_.managed);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto credentials = claude::credentials_dir(start.env, env_);
  if (!title)
    (void)launched->stdin_lines.send_line(control_request_line(
        "tessarin_initialize", json::to_value(InitializeRequest{"initialize", true})));
  auto loading = load_image_attachments(start.attachments, start.attachment_reach);
  auto images = co_await std::move(loading);
  auto first_uuid = new_uuid_string();
  auto text = apply_reasoning_prefix(start.reasoning, start.prompt);
  (void)launched->stdin_lines.send_line(user_line(first_uuid, std::nullopt, message_content(std::move(text), images)));

  auto channel = rt::channel<AgentEvent>(event_channel_capacity);
  if (notice) (void)channel.sender.try_send(doc::event::Error{*notice});
  rt::CancellationToken dropped;
  SessionHandOver hand_over{std::move(*launched),
                            std::move(seed),
                            std::move(first_uuid),
                            start,
                            start,
                            program,
                            env_,
                            std::move(credentials),
                            settings_.timings,
                            title,
                            std::move(channel.sender),
                            dropped,
                            std::move(sink),
                            settings_.clock,
                            settings_.managed,
                            settings_.executables};
  (void)rt::spawn(executor, session_task(std::move(hand_over)));
  co_return std::make_unique<ClaudeEventStream>(std::move(channel.receiver), std::move(dropped));
}

}  // namespace tessarin::harness::claude
