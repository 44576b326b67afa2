#include "harness/opencode/opencode_harness.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/discovery/availability.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/opencode/launch.hpp"
#include "harness/opencode/session_setup.hpp"
#include "harness/opencode/session_task.hpp"
#include "harness/pi/command_skills.hpp"
#include "harness/skills/discover.hpp"

namespace tessarin::harness::opencode {

namespace {

class OpenCodeEventStream final : public EventStream {
public:
  OpenCodeEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~OpenCodeEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

LaunchSettings launch_settings(const OpenCodeSettings& settings, std::filesystem::path program,
                               const SessionStart* start, std::filesystem::path cwd) {
  LaunchSettings launch{.base_env = settings.env, .clock = settings.clock, .executables = settings.executables};
  launch.program = std::move(program);
  launch.cwd = std::move(cwd);
  launch.config_content = settings.env.raw("OPENCODE_CONFIG_CONTENT");
  // The adapter's own view of where OpenCode keeps its files and how it is
  // configured, then the session's variables over them.
  for (const auto& [name, value] : settings.env.entries())
    if (name == "HOME" || name.starts_with("XDG_") || (name.starts_with("OPENCODE_") && name != "OPENCODE_SERVER_PASSWORD" &&
                                                     name != "OPENCODE_PASSWORD"))
      launch.env[name] = value;
  if (start) {
    for (const auto& [name, value] : start->env) launch.env[name] = value;
    if (auto it = start->env.find("OPENCODE_CONFIG_CONTENT"); it != start->env.end()) launch.config_content = it->second;
    launch.mcp_server = start->mcp_server;
  }
  launch.startup_timeout = startup_timeout_from(settings.env);
  return launch;
}

}  // namespace

std::string not_found_text(std::string_view install_script_url) {
  return "opencode (searched PATH, the login shell's PATH, ~/.opencode/bin, ~/.local/bin, ~/.bun/bin, "
         "~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also "
         "checks USERPROFILE, %APPDATA%\\npm, and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; install with `curl -fsSL " +
         std::string(install_script_url) +
         " | bash` or `npm install -g @opencode/cli`, then `opencode auth login`; set OPENCODE_EXECUTABLE to override)";
}

std::vector<Model> catalog_models(const opencode_catalog::ProviderCatalog& catalog) {
  std::vector<Model> models;
  if (!catalog.all) return models;
  std::set<std::string> connected;
  if (catalog.connected) connected.insert(catalog.connected->begin(), catalog.connected->end());
  for (const auto& provider : *catalog.all) {
    if (!provider.id || !provider.models) continue;
    if (!connected.empty() && !connected.contains(*provider.id)) continue;
    for (const auto& [key, model] : *provider.models) {
      Model m;
      m.id = *provider.id + "/" + key;
      m.label = model.name.value_or(key);
      for (const auto& variant : opencode_catalog::variant_names(model))
        if (auto level = reasoning_level_from_variant_name(variant);
            level && std::ranges::find(m.reasoning_levels, *level) == m.reasoning_levels.end())
          m.reasoning_levels.push_back(*level);
      models.push_back(std::move(m));
    }
  }
  return models;
}

bool OpenCodeHarness::is_available() const { return resolve_executable().has_value(); }

std::optional<std::filesystem::path> OpenCodeHarness::resolve_executable() const {
  return harness::opencode::resolve_executable(settings_.env, *settings_.executables);
}

bool OpenCodeHarness::same_session_config(const SessionStart& running, const SessionStart& next) const {
  return running.model == next.model && running.cwd == next.cwd && running.mcp_server == next.mcp_server &&
         running.env == next.env && running.auto_approve == next.auto_approve && running.sandbox == next.sandbox &&
         running.reasoning == next.reasoning;
}

HarnessResult<ModelContext> OpenCodeHarness::fingerprint() const {
  auto program = resolve_executable();
  if (!program) return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  return credential_fingerprint(HarnessKind::Opencode, *program, {}, settings_.env, *settings_.executables);
}

HarnessResult<std::optional<ModelContext>> OpenCodeHarness::model_context() const {
  auto context = fingerprint();
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional(std::move(*context));
}

rt::Awaitable<HarnessResult<ModelCatalog>> OpenCodeHarness::refresh_model_catalog(bool force) {
  catalog::ContextSource context = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    auto program = resolve_executable();
    if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
    // The probe server's project folder: the home folder, else the root.
    auto home = home_dir_or_dot(settings_.env);
    std::error_code ec;
    if (!std::filesystem::is_directory(home, ec)) home = "/";
    auto guard = co_await probe_lock_.lock();
    auto launching = launch_server(launch_settings(settings_, *program, nullptr, home));
    auto launched = co_await std::move(launching);
    if (!launched) co_return harness_fail(std::move(launched.error()));
    // "/provider" or, on the newer route set, "/api/model".
    auto fetching = fetch_catalog(launched->server, std::nullopt, settings_.clock.get());
    auto catalog = co_await std::move(fetching);
    auto stopping = stop_server(*launched);
    co_await std::move(stopping);
    if (!catalog) co_return harness_fail(std::move(catalog.error()));
    co_return catalog_models(*catalog);
  };
  auto refreshing = catalog::refresh_cached(catalog_cache_, std::move(context), force, catalog_deadline,
                                            std::move(attempt), settings_.clock.get());
  co_return co_await std::move(refreshing);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> OpenCodeHarness::probe_commands(std::filesystem::path cwd) {
  auto program = resolve_executable();
  if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  auto guard = co_await probe_lock_.lock();
  auto launching = launch_server(launch_settings(settings_, *program, nullptr, std::move(cwd)));
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto listing = opencode::list_commands(launched->server, std::nullopt);
  auto commands = co_await std::move(listing);
  auto stopping = stop_server(*launched);
  co_await std::move(stopping);
  co_return commands;
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> OpenCodeHarness::builtin_commands() {
  auto home = home_dir_or_dot(settings_.env);
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) home = "/";
  auto listing = list_commands(std::move(home));
  co_return co_await std::move(listing);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> OpenCodeHarness::list_commands(std::filesystem::path cwd) {
  skills::CommandsProbe probe = [this, cwd]() { return probe_commands(cwd); };
  auto op = skills::cached_commands(command_cache_, cwd, std::move(probe), settings_.clock.get());
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> OpenCodeHarness::list_skills(std::filesystem::path cwd) {
  auto discover = skills::discover_skills(HarnessKind::Opencode, cwd, settings_.env);
  auto found = co_await std::move(discover);
  if (!found) co_return harness_fail(std::move(found.error()));
  auto listing = list_commands(cwd);
  auto commands = co_await std::move(listing);
  // Skills stand without the command marks when the listing fails.
  if (commands) pi::merge_command_skills(HarnessKind::Opencode, *found, *commands);
  co_return std::move(*found);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> OpenCodeHarness::discover_models() {
  auto refreshing = refresh_model_catalog(false);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return harness_fail(std::move(refreshed.error()));
  co_return std::move(refreshed->models);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> OpenCodeHarness::run(SessionStart start, EventSink sink) {
  auto program = resolve_executable();
  if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  auto launching = launch_server(launch_settings(settings_, *program, &start, start.cwd));
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto channel = rt::channel<AgentEvent>(64);
  rt::CancellationToken dropped;
  SessionTimings timings;
  timings.stall = stall_period_from(settings_.env);
  SessionHandOver hand_over{std::move(*launched), std::move(start), std::move(sink), std::move(channel.sender),
                            dropped, timings, settings_.clock};
  // The task ends with the session and stops the server on its way out.
  (void)rt::spawn(co_await boost::asio::this_coro::executor, session_task(std::move(hand_over)));
  co_return std::make_unique<OpenCodeEventStream>(std::move(channel.receiver), std::move(dropped));
}

HarnessFactory opencode_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == HarnessKind::Opencode) info = builtin;
  return HarnessFactory{
      .info = std::move(info),
      .available = [env, executables] { return harness::opencode::resolve_executable(env, *executables).has_value(); },
      .make = [env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        return std::make_shared<OpenCodeHarness>(OpenCodeSettings{.env = env, .clock = *clock, .executables = executables});
      }};
}

}  // namespace tessarin::harness::opencode
