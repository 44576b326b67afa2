/*
 * Finds the OpenCode program, lists its models, commands and skills, and runs sessions, with
 * launch_server starting the servers behind all of this. launch_settings turns the adapter's
 * settings, and a session's if there is one, into what a launch needs. Model discovery and
 * listings start a short-lived server, ask it and stop it before they answer; they hold
 * probe_lock_ throughout, so they run one after another. A session takes no such lock: run hands
 * its server to session_task and returns the reading end of a channel. The built-in commands are
 * kept in commands_, guarded by commands_mu_, while commands_fill_ admits one filler at a time.
 */
#include "harness/opencode/opencode_harness.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/discovery/availability.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/opencode/catalog_models.hpp"
#include "harness/opencode/launch.hpp"
#include "harness/opencode/server_skills.hpp"
#include "harness/opencode/session_setup.hpp"
#include "harness/opencode/session_task.hpp"
#include "harness/skills/discover.hpp"

namespace tessarin::harness::opencode {

namespace {

// The reader's end of a session's event channel. The session task holds the same cancellation
// token, which ties its life to this object.
class OpenCodeEventStream final : public EventStream {
public:
  OpenCodeEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  // Dropping the stream is how a caller gives up a session: the cancel tells the session task that
  // nobody reads any more.
  ~OpenCodeEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

// A null `start` means a probe or a listing: no MCP server, no project configuration, and chat_run
// and users_folder left false. The copy loop leaves out the two password variables because
// start_once sets fresh ones for each child.
LaunchSettings launch_settings(const OpenCodeSettings& settings, std::filesystem::path program,
                               const SessionStart* start, std::filesystem::path cwd) {
  LaunchSettings launch{.base_env = settings.env, .clock = settings.clock, .executables = settings.executables};
  launch.program = std::move(program);
  launch.cwd = std::move(cwd);
  // Kept apart from the environment because the launch merges its additions into this text and
  // then sets the variable from the result.
  launch.config_content = settings.env.raw("OPENCODE_CONFIG_CONTENT");
  // The adapter's own view of where OpenCode keeps its files and how it is
  // configured, then the session's variables over them.
  for (const auto& [name, value] : settings.env.entries())
    if (name == "HOME" || name.starts_with("XDG_") || (name.starts_with("OPENCODE_") && name != "OPENCODE_SERVER_PASSWORD" &&
                                                     name != "OPENCODE_PASSWORD"))
      launch.env[name] = value;
  // The session's variables are written over the adapter's of the same name. Its configuration
  // text must replace config_content as well, or a merge would start from the adapter's text and
  // drop the session's.
  if (start) {
    for (const auto& [name, value] : start->env) launch.env[name] = value;
    if (auto it = start->env.find("OPENCODE_CONFIG_CONTENT"); it != start->env.end()) launch.config_content = it->second;
    launch.mcp_server = start->mcp_server;
    launch.project_settings = start->project_settings;
    launch.chat_run = true;
    launch.users_folder = true;
  }
  // Read from the adapter's environment, so a session that sets this variable for itself does not
  // change its own timeout.
  launch.startup_timeout = startup_timeout_from(settings.env);
  return launch;
}

// A probe's private folder, removed with everything in it when dropped.
class ScratchFolder {
public:
  ScratchFolder(std::filesystem::path path, const rt::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  // Runs once per folder, as copying is deleted; a copy would remove the folder under the other's
  // feet.
  ~ScratchFolder() { scratch::remove_dir(path_, clock_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  // Held by reference, so the clock must outlive the folder, whose destructor uses it.
  const rt::Clock& clock_;
};

// A listing server's one answer; the server is ended either way.
rt::Awaitable<HarnessResult<json::Value>> listing_then_stop(RunningServer& running) {
  // The result is kept, not tested, so that a failed listing also goes through the stop below.
  // `running` is a reference, and the caller must keep the server alive across the await.
  auto reading = command_listing(running.server, std::nullopt);
  auto listing = co_await std::move(reading);
  auto stopping = stop_server(running);
  co_await std::move(stopping);
  co_return listing;
}

// Returned as an error when the catalog was read without fault but holds no model.
constexpr std::string_view no_models_text =
    "opencode advertised no models (`opencode auth login` to configure a provider)";

}  // namespace

// A server together with the folder it works in, which is null when the probe had to run from home
// or the root.
struct OpenCodeHarness::ProbeServer {
  // Declared first, so it goes after the server.
  std::unique_ptr<ScratchFolder> folder;
  RunningServer running;
};

// The places are written out by hand and not taken from the lookup, so a change to where the
// program is searched needs a change here.
std::string not_found_text(std::string_view install_script_url) {
  return "opencode (searched PATH, the login shell's PATH, ~/.opencode/bin, ~/.local/bin, ~/.bun/bin, "
         "~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also "
         "checks USERPROFILE, %APPDATA%\\npm, and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; install with `curl -fsSL " +
         std::string(install_script_url) +
         " | bash` or `npm install -g @opencode/cli`, then `opencode auth login`; set OPENCODE_EXECUTABLE to override)";
}

bool OpenCodeHarness::is_available() const { return resolve_executable().has_value(); }

std::optional<std::filesystem::path> OpenCodeHarness::resolve_executable() const {
  return harness::opencode::resolve_executable(settings_.env, *settings_.executables);
}

bool OpenCodeHarness::same_session_config(const SessionStart& running, const SessionStart& next) const {
  // False only when something was set and now is not. Going from no model to one, or from one
  // model to another, keeps the configuration the same; going from a model to none does not. The
  // folder and the project switch, by contrast, must match exactly.
  auto keeps = [](bool had, bool has) { return !had || has; };
  return running.cwd == next.cwd && running.project_settings == next.project_settings &&
         keeps(running.model.has_value(), next.model.has_value()) &&
         keeps(running.reasoning.has_value(), next.reasoning.has_value());
}

// Looks the program up again at each call, so a program that has gone missing is reported as not
// found here too.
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

// Takes no lock itself: both callers hold probe_lock_ and have to stop the server they get.
rt::Awaitable<HarnessResult<std::unique_ptr<OpenCodeHarness::ProbeServer>>> OpenCodeHarness::launch_probe_server() {
  auto program = resolve_executable();
  if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  std::unique_ptr<ScratchFolder> folder;
  std::filesystem::path cwd;
  // OpenCode reads the project configuration (opencode.json, .opencode/) of
  // its working folder and of every folder above it, up to a repository's
  // top or the root: the probe's is a folder of the engine's own temporary
  // folder, so neither it nor those above it (the data folder, the home
  // folder) are the system's temporary folder, which an agent may write.
  if (auto made = scratch::create_dir("opencode-probe", settings_.env)) {
    folder = std::make_unique<ScratchFolder>(std::move(*made), settings_.clock.get());
    // Read from the folder object, since the path in `made` has just been moved away.
    cwd = folder->path();
  } else {
    LOG_WARN(log_target, "no private folder for an opencode probe; running it from home",
             {"error", made.error().chain_text()});
    // The fallback needs a directory that exists, or the child could not be started in it; the
    // error code form keeps a failed check from throwing, and "/" is the last resort.
    cwd = home_dir_or_dot(settings_.env);
    std::error_code ec;
    if (!std::filesystem::is_directory(cwd, ec)) cwd = "/";
  }
  auto launching = launch_server(launch_settings(settings_, *program, nullptr, std::move(cwd)));
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  // The folder travels with the server, so it is not removed while the server still works in it.
  // When the launch fails instead, it goes with this coroutine.
  co_return std::make_unique<ProbeServer>(ProbeServer{std::move(folder), std::move(*launched)});
}

rt::Awaitable<HarnessResult<std::vector<Model>>> OpenCodeHarness::discover_once() {
  // Held until the coroutine returns, past the stop at the end, so the next probe or listing does
  // not start beside this server.
  auto guard = co_await probe_lock_.lock();
  auto launching = launch_probe_server();
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto& probe = **launched;
  auto& server = probe.running.server;
  // "/provider" or, on the newer route set, "/api/model".
  auto fetching = fetch_catalog(server, std::nullopt, settings_.clock.get());
  auto catalog = co_await std::move(fetching);
  // From here on errors are collected in `models` instead of being returned, so that every outcome
  // still reaches the stop below. Each later step first tests whether `models` still holds a list.
  HarnessResult<std::vector<Model>> models = std::vector<Model>{};
  if (catalog) models = catalog_models(*catalog);
  else models = harness_fail(std::move(catalog.error()));
  bool api = false;
  if (models) api = co_await server.api_routes();
  // Only the newer route set is asked for agents. They become one option, added to each model
  // alike, and if they cannot be read the discovery fails as a whole.
  if (api) {
    auto getting = server.get_json("/api/agent", std::nullopt);
    auto agents = co_await std::move(getting);
    if (!agents) {
      models = harness_fail(std::move(agents.error()));
    } else {
      const auto option = agent_option(*agents);
      for (auto& model : *models) model.options.push_back(option);
    }
  }
  // An empty list counts as a failure, so the caller gets the hint to configure a provider instead
  // of a blank choice.
  if (models && models->empty()) models = harness_fail(HarnessError::protocol(std::string(no_models_text)));
  if (models) {
    // The same server gives the built-in commands; the catalog does without them.
    auto listing = command_listing(server, std::nullopt);
    auto listed = co_await std::move(listing);
    if (listed) offer_commands(*listed);
  }
  auto stopping = stop_server(probe.running);
  co_await std::move(stopping);
  co_return models;
}

rt::Duration catalog_deadline(const env::Environment& env) {
  return catalog::attempts_deadline(startup_timeout_from(env));
}

// Takes a fingerprint up front, to fail early and to log the program in use, and passes the
// function along as well so the refresh can take its own. Both callbacks capture `this`, so the
// harness must outlive the await.
rt::Awaitable<HarnessResult<ModelCatalog>> OpenCodeHarness::refresh_model_catalog(bool force) {
  auto first = fingerprint();
  if (!first) co_return harness_fail(std::move(first.error()));
  catalog::log_discovery_binary(*first);
  catalog::ContextSource context = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this] { return discover_once(); };
  auto refreshing = catalog::refresh_cached(catalog_cache_, std::move(context), force, catalog_deadline(settings_.env),
                                            std::move(attempt), settings_.clock.get());
  co_return co_await std::move(refreshing);
}

// Returns a copy made under the lock. None means not yet filled, which differs from a filled but
// empty list.
std::optional<std::vector<doc::SlashCommand>> OpenCodeHarness::known_commands() {
  std::lock_guard lock(commands_mu_);
  return commands_;
}

void OpenCodeHarness::offer_commands(const json::Value& listing) {
  // Must not wait here. discover_once calls this while it holds probe_lock_, and builtin_commands
  // holds commands_fill_ while it waits for probe_lock_, so waiting would block both for good. If
  // someone is filling already, this listing is simply left unused.
  auto filling = commands_fill_.try_lock();
  if (!filling) return;
  std::lock_guard lock(commands_mu_);
  // The first listing stays; a later one does not replace it.
  if (!commands_) commands_ = command_records(listing);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> OpenCodeHarness::builtin_commands() {
  if (auto known = known_commands()) co_return std::move(*known);
  // Taken before probe_lock_, which catalog_listing acquires further in; code that holds
  // probe_lock_ may only try this lock.
  auto filling = co_await commands_fill_.lock();
  // Asked again because another caller may have filled the list while this one waited; without it
  // each waiting caller would start a server of its own.
  if (auto known = known_commands()) co_return std::move(*known);
  auto reading = catalog_listing();
  auto listing = co_await std::move(reading);
  // Nothing is stored on failure, so the next call tries again.
  if (!listing) co_return harness_fail(std::move(listing.error()));
  auto commands = command_records(*listing);
  // The plain mutex is taken only after the last await, so no thread is blocked on it while a
  // server starts.
  std::lock_guard lock(commands_mu_);
  commands_ = commands;
  co_return commands;
}

rt::Awaitable<HarnessResult<json::Value>> OpenCodeHarness::catalog_listing() {
  auto guard = co_await probe_lock_.lock();
  auto launching = launch_probe_server();
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  // `launched` owns the server that the listing refers to, so the await has to finish inside this
  // coroutine.
  auto reading = listing_then_stop((*launched)->running);
  co_return co_await std::move(reading);
}

// Unlike the probes, this server runs in the folder asked about, so its answer can include what
// belongs to that project.
rt::Awaitable<HarnessResult<json::Value>> OpenCodeHarness::project_listing(ListingPlace place) {
  auto guard = co_await probe_lock_.lock();
  if (!text::is_valid_utf8(place.folder.native()))
    co_return harness_fail(HarnessError::protocol("Project path is not UTF-8"));
  auto program = resolve_executable();
  if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  auto settings = launch_settings(settings_, *program, nullptr, std::move(place.folder));
  // The project's own commands and skills, as its chats load them.
  settings.project_settings = place.project_settings;
  // Set by hand because launch_settings got no session. With project_settings off, this brings in
  // the read guard and the separate cache; chat_run stays false, so no instruction files are
  // handed over.
  settings.users_folder = true;
  auto launching = launch_server(std::move(settings));
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto reading = listing_then_stop(*launched);
  co_return co_await std::move(reading);
}

// Starts a server at each call and stores nothing, as the answer depends on the folder;
// builtin_commands is the stored counterpart.
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> OpenCodeHarness::list_commands(ListingPlace place) {
  auto listing = project_listing(std::move(place));
  auto listed = co_await std::move(listing);
  if (!listed) co_return harness_fail(std::move(listed.error()));
  co_return command_records(*listed);
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> OpenCodeHarness::list_skills(ListingPlace place) {
  // Runs first because it still needs place.folder, which is moved away with `place` for the
  // server's listing. If either source fails, the whole call fails, not just its share of the
  // skills.
  auto discover = skills::discover_skills(HarnessKind::Opencode, place.folder, settings_.env);
  auto found = co_await std::move(discover);
  if (!found) co_return harness_fail(std::move(found.error()));
  auto listing = project_listing(std::move(place));
  auto listed = co_await std::move(listing);
  if (!listed) co_return harness_fail(std::move(listed.error()));
  merge_server_skills(*found, *listed);
  co_return std::move(*found);
}

// The unforced refresh, so an earlier result may serve where the catalog cache still accepts it.
rt::Awaitable<HarnessResult<std::vector<Model>>> OpenCodeHarness::discover_models() {
  auto refreshing = refresh_model_catalog(false);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return harness_fail(std::move(refreshed.error()));
  co_return std::move(refreshed->models);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> OpenCodeHarness::run(SessionStart start, EventSink sink) {
  auto program = resolve_executable();
  if (!program) co_return harness_fail(HarnessError::binary_not_found(not_found_text(settings_.install_script_url)));
  // The settings are copied out of `start` before the launch begins, so `start` is free to be
  // moved into the session afterwards.
  auto launching = launch_server(launch_settings(settings_, *program, &start, start.cwd));
  auto launched = co_await std::move(launching);
  if (!launched) co_return harness_fail(std::move(launched.error()));
  auto channel = rt::channel<AgentEvent>(64);
  rt::CancellationToken dropped;
  SessionTimings timings;
  timings.stall = stall_period_from(settings_.env);
  // From here the session task owns the server, the session's start data and the sending end of
  // the channel. `dropped` is copied in, not moved, because the stream needs it too.
  SessionHandOver hand_over{std::move(*launched), std::move(start), std::move(sink), std::move(channel.sender),
                            dropped, timings, settings_.clock};
  // The task ends with the session and stops the server on its way out.
  (void)rt::spawn(co_await boost::asio::this_coro::executor, session_task(std::move(hand_over)));
  // Returns as soon as the task is spawned; a failed launch has been reported above, while what
  // happens in the session reaches the caller through the stream.
  co_return std::make_unique<OpenCodeEventStream>(std::move(channel.receiver), std::move(dropped));
}

HarnessFactory opencode_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == HarnessKind::Opencode) info = builtin;
  // The callbacks own copies of the environment and share the program cache, but hold only a
  // pointer to the clock, which therefore must outlive the factory and each harness it makes.
  // Availability is looked up at each call, so a program installed later can be found without a
  // new factory.
  return HarnessFactory{
      .info = std::move(info),
      .available = [env, executables] { return harness::opencode::resolve_executable(env, *executables).has_value(); },
      .make = [env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        return std::make_shared<OpenCodeHarness>(OpenCodeSettings{.env = env, .clock = *clock, .executables = executables});
      }};
}

}  // namespace tessarin::harness::opencode
