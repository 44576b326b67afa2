/*
 * Starts an OpenCode server as a child process and returns it once its health route has answered.
 * launch_server prepares what stays the same between attempts (version gate, skill folders,
 * instruction file, read guard, own cache); then, per attempt, start_once composes the
 * configuration and spawns the child, and a wait loop watches for exit, deadline and address. Two
 * spawned readers serve the child's pipes and report through shared atomics and a Notify, which
 * they co-own and so may outlive the attempt. The port must be known before the server object gets
 * a real address, and stop_server must run before an error leaves a child that is still up.
 */
#include "harness/opencode/launch.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/helpers.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/opencode/own_packages.hpp"
#include "harness/opencode/project_instructions.hpp"
#include "harness/opencode/project_kept_out.hpp"
#include "harness/opencode/read_guard.hpp"
#include "harness/opencode/unguarded_plugins.hpp"
#include "harness/process/process_table.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::opencode {

namespace {

// Counts the new starts, not the starts: attempts 0 to 3 may be followed by another, attempt 4 may
// not, so one launch spawns five children at the most.
constexpr int max_transient_restarts = 4;

// The child's own word is the only one taken for where it listens: the
// first listening line's port, kept once.
rt::Awaitable<void> watch_stdout(fs::UniqueFd pipe, std::shared_ptr<rt::Notify> ready,
                                 std::shared_ptr<std::atomic<std::uint16_t>> port) {
  LossyLines lines(std::move(pipe));
  for (;;) {
    // Reading goes on after the port is known: with nobody emptying the pipe, a talkative child
    // would in the end block on its own output. A read error and the end of the output both end
    // the task.
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    LOG_DEBUG(log_target, "stdout: " + **line);
    // This test is looser than listening_port: a line that names another host still wakes the
    // waiting loop, but stores no port, so the loop finds 0 and waits on.
    if (text::ascii_lower(**line).find("server listening on") == std::string::npos) continue;
    if (auto bound = listening_port(**line)) {
      std::uint16_t none = 0;
      // Swaps only while the value is still 0, so a later line with another port cannot move the
      // server's address after the first one was taken.
      port->compare_exchange_strong(none, *bound);
    }
    // Comes after the store, so that the loop this wakes already finds the port.
    ready->notify_one();
  }
}

// A started child; its server's address is filled in once the child says
// where it listens.
struct Started {
  // Holds a server object without an address until the port is known; launch_server then replaces
  // it, using the authorization and client kept below.
  RunningServer running;
  // Handed to the stderr drain; read only after the child has exited and that drain has been
  // waited for.
  std::shared_ptr<std::atomic<bool>> transient;
  std::shared_ptr<rt::Notify> ready;
  std::shared_ptr<std::atomic<std::uint16_t>> port;
  std::string authorization;
  std::shared_ptr<http::Client> client;
};

enum class Wait { Ready, Exited, TimedOut };

}  // namespace

// Only the major number counts: 1.14.0 gives BelowTwo, 2.0.0 gives TwoOrLater, and a version that
// could not be read gives Unknown.
VersionGate version_gate(const std::optional<SemVer>& version) {
  if (!version) return VersionGate::Unknown;
  return version->major < 2 ? VersionGate::BelowTwo : VersionGate::TwoOrLater;
}

// Works on a parsed copy of the user's object, so its other members are written out again beside
// the new entry. With BelowTwo, a server "s" run as "a" with the argument "b" turns an empty
// configuration into
// {"mcp":{"s":{"type":"local","command":["a","b"],"environment":{},"enabled":true}}}. With
// TwoOrLater the same entry sits under "mcp"."servers" and carries "disabled":false instead.
HarnessResult<std::string> merged_config(const std::optional<std::string>& user_config, const doc::McpServer& mcp,
                                         VersionGate gate) {
  json::Value config = json::Object{};
  if (user_config && !text::trim(*user_config).empty()) {
    auto parsed = json::parse(*user_config);
    if (!parsed) return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT must be a valid config object"));
    if (!parsed->is_object()) return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT must be an object"));
    config = std::move(*parsed);
  }
  // Finds the member or creates it as an empty object, then looks it up again to point at the
  // stored value. Null means the member exists but is something else, such as a string or a list,
  // which must not be overwritten. The pointer leads into the parent, so the parent has to stay
  // put while it is used.
  const auto member_object = [](json::Value& parent, std::string_view key) -> json::Value* {
    auto* found = parent.as_object().find(key);
    if (!found) {
      parent.as_object().set(std::string(key), json::Object{});
      found = parent.as_object().find(key);
    }
    return found->is_object() ? found : nullptr;
  };
  json::Value* servers = member_object(config, "mcp");
  // The null check comes first because "mcp" itself may already have been refused; a wrong type at
  // either level ends in the one error below.
  if (servers && gate == VersionGate::TwoOrLater) servers = member_object(*servers, "servers");
  if (!servers) return harness_fail(HarnessError::protocol("OPENCODE_CONFIG_CONTENT.mcp must be an object"));
  // The program and its arguments form a single array, with the program as element 0.
  json::Array command{json::Value(mcp.command)};
  for (const auto& a : mcp.args) command.emplace_back(a);
  json::Object environment;
  for (const auto& [name, value] : mcp.env) environment.set(name, value);
  json::Object entry;
  entry.set("type", "local");
  entry.set("command", std::move(command));
  entry.set("environment", std::move(environment));
  // Unknown would fall into the second branch; start_once keeps it away by not merging at all for
  // that gate.
  if (gate == VersionGate::TwoOrLater) entry.set("disabled", false);
  else entry.set("enabled", true);
  servers->as_object().set(mcp.name, std::move(entry));
  return json::write(config);
}

std::optional<std::uint16_t> listening_port(std::string_view line) {
  constexpr std::string_view said = "server listening on ";
  constexpr std::string_view origin = "http://127.0.0.1:";
  const auto lower = text::ascii_lower(line);
  auto at = lower.find(said);
  if (at == std::string::npos) return std::nullopt;
  // A view into `lower`, not into the caller's line, so `lower` has to live until the port is
  // parsed.
  auto rest = text::trim(std::string_view(lower).substr(at + said.size()));
  if (!rest.starts_with(origin)) return std::nullopt;
  rest.remove_prefix(origin.size());
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end == rest.data() || port == 0 || port > 65535) return std::nullopt;
  // The end test must come before the dereference: when the digits close the line, `end` points
  // past the text. Only a slash may follow the number, so "4096 ready" is refused rather than half
  // read.
  if (end != rest.data() + rest.size() && *end != '/') return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// "+45" gives 45 s. "0", "-5", "1.5", "10s" and a number too large for 64 bits give the default of
// 300 s, since the whole text must parse to a positive number.
std::chrono::seconds startup_timeout_from(const env::Environment& env) {
  auto text = env.non_empty("TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS");
  if (!text) return std::chrono::seconds(300);
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0)
    return std::chrono::seconds(300);
  // The cap keeps the later sum of clock time and timeout far from overflow: 5000000 becomes
  // 1000000 s.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(value, 1'000'000)));
}

namespace {

// Composes the child's environment, spawns it and returns without waiting for it to listen. The
// parameters taken by reference must outlive the await, which holds because launch_server awaits
// the call at once with its own locals.
rt::Awaitable<HarnessResult<Started>> start_once(const LaunchSettings& settings, VersionGate gate,
                                                 const std::vector<std::string>& instructions,
                                                 const std::optional<std::string>& read_guard,
                                                 const OwnCache* own_cache,
                                                 const std::vector<std::string>& own_skills,
                                                 std::shared_ptr<http::Client> client) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Made anew per attempt, so a restarted child never shares a password with the one before it,
  // and the authorization value must be taken from the same Started.
  const std::string password = new_uuid_string();
  process::Command command(settings.program.string(), settings.base_env);
  process::set_search_path(command, settings.program.string(), settings.base_env);
  // The session's variables go in first; the configuration, password and cache variables below are
  // applied after them.
  for (const auto& [name, value] : settings.env) command.set_env(name, value);
  // The child's configuration when this launch adds to the user's.
  std::optional<std::string> config;
  if (settings.mcp_server) {
    // Where the entry belongs depends on the version, so with an unknown one the server starts
    // without it instead of failing.
    if (gate == VersionGate::Unknown) {
      LOG_WARN(log_target, "opencode version unknown; starting without the Tessarin MCP server",
               {"program", settings.program.string()});
    } else {
      auto merged = merged_config(settings.config_content, *settings.mcp_server, gate);
      if (!merged) co_return harness_fail(std::move(merged.error()));
      config = std::move(*merged);
    }
  }
  if (!instructions.empty()) {
    // Each step builds on the text of the step before, and on the user's own text only if nothing
    // was added yet. Starting from the user's text every time would lose the MCP entry merged
    // above.
    auto told = with_instructions(config ? config : settings.config_content, instructions);
    if (!told) co_return harness_fail(std::move(told.error()));
    config = std::move(*told);
  }
  if (read_guard) {
    auto guarded = with_read_guard(config ? config : settings.config_content, *read_guard);
    if (!guarded) co_return harness_fail(std::move(guarded.error()));
    config = std::move(*guarded);
  }
  // A project's configuration names commands any agent of the project may
  // have written, and its skill folders hold texts its model would be shown;
  // the engine reads its instruction files itself and names the user's own
  // skills.
  if (!settings.project_settings) {
    // Skill folders are named only when the project's configuration is kept out; launch_server
    // leaves the list empty otherwise.
    if (!own_skills.empty()) {
      auto named = with_skill_paths(config ? config : settings.config_content, own_skills);
      if (!named) co_return harness_fail(std::move(named.error()));
      config = std::move(*named);
    }
    for (const auto& [name, value] : kept_out_env(read_guard.has_value())) command.set_env(name, value);
  }
  // The replacement cache goes together with the guard; without both, the child keeps the cache
  // location its environment already gives it.
  if (read_guard && own_cache) {
    command.set_env("XDG_CACHE_HOME", own_cache->root().string());
    command.set_env(std::string(own_packages_variable), own_packages_value(own_cache->packages()));
  }
  // With nothing added, the variable is left as the session's or the base environment has it.
  if (config) command.set_env("OPENCODE_CONFIG_CONTENT", std::move(*config));
  // The same password goes in under both names, and the user name below must stay the one used in
  // the authorization value, or the server would turn down the launch's own requests.
  command.set_env("OPENCODE_PASSWORD", password);
  command.set_env("OPENCODE_SERVER_PASSWORD", password);
  command.set_env("OPENCODE_SERVER_USERNAME", "opencode");
  command.set_env("OPENCODE_CLIENT", "tessarin");
  // Port 0: the child binds a port of its own and says which; a number
  // chosen here and released would be anyone's who bound it first.
  command.arg("serve").arg("--port").arg("0").arg("--hostname").arg("127.0.0.1");
  command.cwd = settings.cwd;
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto spawned = process::spawn(command);
  if (!spawned) co_return harness_fail(launch::spawn_failure(spawned.error(), settings.cwd, executable::version_label(settings.program, *settings.executables)));
  // The pipes have to be taken out before the spawned process as a whole is moved into its
  // OwnedChild.
  auto out_pipe = std::move(spawned->stdout_pipe);
  auto err_pipe = std::move(spawned->stderr_pipe);
  auto child = std::make_unique<process::OwnedChild>(std::move(*spawned), settings.clock.get(), command.base_env);
  StderrTail tail;
  auto flushed = StderrTail::new_flush_signal();
  auto transient = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<rt::Notify>();
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  (void)rt::spawn(ex, drain_stderr(std::move(err_pipe), tail, stderr_drain(flushed, transient)));
  (void)rt::spawn(ex, watch_stdout(std::move(out_pipe), ready, port));
  auto authorization = "Basic " + bytes::base64_encode("opencode:" + password);
  // A placeholder with an empty address; nothing may be sent through it until launch_server has
  // replaced it.
  OpenCodeServer unknown({}, std::nullopt, client);
  co_return Started{RunningServer{std::move(child), std::move(unknown), tail, flushed}, transient, ready, port,
                    std::move(authorization), std::move(client)};
}

// The user's home folder as the server is given it.
std::filesystem::path users_home(const LaunchSettings& settings) {
  // The session's HOME wins over the adapter's; with neither set the path is empty.
  return settings.env.contains("HOME") ? std::filesystem::path(settings.env.at("HOME"))
                                       : std::filesystem::path(settings.base_env.raw("HOME").value_or(""));
}

}  // namespace

// Some failures are tolerated and others end the launch before the server is spawned. An unread
// version, skill folders that could not be listed and an unread package list only reduce what the
// server gets. A failure over the instructions, the plugin check, the guard or the cache returns
// an error, since the server would otherwise run without something it was meant to have.
rt::Awaitable<HarnessResult<RunningServer>> launch_server(LaunchSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = std::make_shared<http::Client>(ex, http::ClientOptions{.clock = settings.clock, .allow_loopback_http = true});
  const rt::Clock& clock = settings.clock.get();
  // Must be filled before the first start: the version probe here and the spawn error text in
  // start_once both dereference it.
  settings.executables = executable::shared_or_own(std::move(settings.executables), clock, settings.base_env);
  auto program = settings.program;
  auto read_version = [program, executables = settings.executables] { return executables->probe_version(program); };
  auto version = co_await rt::run_blocking(read_version);
  const auto gate = version_gate(version ? *version : std::nullopt);
  const std::string version_text = version && *version ? (*version)->to_string() : "unknown";
  std::vector<std::string> instructions;
  // These owners live outside the retry loop, so each attempt can use the same files. They move
  // into the RunningServer only on success; on an early return they go with this coroutine.
  std::unique_ptr<instructions::HandedFile> handed;
  std::unique_ptr<instructions::HandedFile> guard;
  std::optional<std::string> guard_path;
  std::unique_ptr<OwnCache> own_cache;
  std::vector<std::string> own_skills;
  if (!settings.project_settings) {
    auto find_skills = [home = users_home(settings)] { return own_skill_folders(home); };
    auto found = co_await rt::run_blocking(std::move(find_skills));
    if (found) own_skills = std::move(*found);
  }
  if (settings.chat_run && !settings.project_settings) {
    auto hand = [cwd = settings.cwd, env = settings.base_env] { return hand_instructions(cwd, env); };
    auto found = co_await rt::run_blocking(std::move(hand));
    if (!found)
      co_return harness_fail(HarnessError::io(
          Error(fmt::format("the project's instructions could not be handed to OpenCode: {}", found.error().message()))));
    handed = std::move(*found);
    // Success may still bring a null file, when there is nothing to hand over; then no path is
    // added and the configuration gets no instructions.
    if (handed) instructions.push_back(handed->path().string());
  }
  if (settings.users_folder && !settings.project_settings) {
    // Its reads would add the instruction files they find below, links and
    // all, and it would import the project's plugins; the guard cuts the
    // one and keeps out the other, or the server does not start. A plugin
    // whose path the guard is never shown starts nothing.
    auto judge = [cwd = settings.cwd, home = users_home(settings)] { return unguarded_plugin(cwd, home); };
    auto judged = co_await rt::run_blocking(std::move(judge));
    if (!judged) co_return harness_fail(HarnessError::io(std::move(judged.error())));
    if (*judged) co_return harness_fail(HarnessError::message(unguarded_refusal(**judged)));
    auto write_guard = [env = settings.base_env] { return hand_read_guard(env); };
    auto written = co_await rt::run_blocking(std::move(write_guard));
    if (!written)
      co_return harness_fail(HarnessError::io(
          Error(fmt::format("OpenCode's read guard could not be written: {}", written.error().message()))));
    guard = std::move(*written);
    guard_path = guard->path().string();
    // The server's cache holds only the packages the user's own
    // configuration names, as OpenCode reads it; unread, none.
    OwnPackagesProbe probe{.program = settings.program,
                           .base_env = settings.base_env,
                           .env = settings.env,
                           .config_content = settings.config_content,
                           .limit = std::min(settings.startup_timeout, std::chrono::seconds(60))};
    // The same variables start_once sets when a guard is present, so that the package question is
    // answered from the configuration the server itself will read.
    for (const auto& [name, value] : kept_out_env(true)) probe.env[name] = value;
    auto asking = ask_own_packages(std::move(probe), clock);
    auto asked = co_await std::move(asking);
    if (!asked)
      LOG_WARN(log_target, "OpenCode's configuration could not be read; its server is given no package of the cache",
               {"error", asked.error().text()});
    // If the question failed, the list is empty and the cache is still made: the server then runs
    // on an empty one instead of falling back to the user's.
    auto make_cache = [cache = users_cache(settings.base_env, settings.env),
                       specs = asked ? std::move(*asked) : std::vector<std::string>{},
                       env = settings.base_env] { return make_own_cache(cache, specs, env); };
    auto made = co_await rt::run_blocking(std::move(make_cache));
    if (!made)
      co_return harness_fail(HarnessError::io(
          Error(fmt::format("OpenCode's cache could not be made: {}", made.error().chain_text()))));
    own_cache = std::move(*made);
  }
  // Each round spawns a fresh child with its own password and port; only a transient exit at
  // startup leads to another round.
  for (int attempt = 0;; ++attempt) {
    auto starting = start_once(settings, gate, instructions, guard_path, own_cache.get(), own_skills, client);
    auto started = co_await std::move(starting);
    if (!started) co_return harness_fail(std::move(started.error()));
    auto& running = started->running;
    auto& child = running.child->child();
    // Counted anew for each attempt, so a launch with restarts can take longer than
    // startup_timeout in all.
    const auto deadline = clock.now() + settings.startup_timeout;
    // Ready, exited, or out of time; the stdout watch holds `ready`.
    Never never;
    rt::Select select;
    // Keeps a pointer to the child inside `running`, which therefore must not be moved before the
    // wait loop has ended.
    ChildExit exited{&child};
    DeadlineSource limit{clock, deadline, never};
    bool ready = false;
    bool addressed = false;
    std::optional<std::string> failure;
    for (;;) {
      // Nothing is sent before the child said where it listens; then the
      // health route is asked at every wake.
      if (exited.ready_now()) break;
      // Tested after the exit, so a child that died right at the deadline is reported with its
      // exit status and stderr, not as slow.
      if (limit.ready_now()) {
        failure = fmt::format(
            "opencode serve (version {}) did not become healthy within {}s. If this opencode is older than 1.14, update "
            "it; otherwise raise TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS if this machine's plugin load is genuinely slow",
            version_text, settings.startup_timeout.count());
        break;
      }
      if (!addressed)
        if (auto port = started->port->load()) {
          running.server = OpenCodeServer(fmt::format("http://127.0.0.1:{}", port), started->authorization,
                                          started->client);
          addressed = true;
        }
      if (addressed) {
        auto probing =
            probe_server(running.server, gate == VersionGate::BelowTwo ? std::optional(false) : std::nullopt);
        auto probed = co_await std::move(probing);
        // An error from the probe is final and is not retried, so the child is stopped first. An
        // empty result only means not healthy yet, and the loop asks again after the next wake.
        if (!probed) {
          auto stopping = stop_server(running);
          co_await std::move(stopping);
          co_return harness_fail(std::move(probed.error()));
        }
        if (*probed) {
          running.server.set_api_routes(**probed == RouteSet::Newer);
          ready = true;
          break;
        }
      }
      // The notification comes only with a listening line, so without this pause a server that
      // says its address before it is healthy would not be asked again until the deadline. Taking
      // the notification after the wait keeps a used one from ending the next wait at once.
      DeadlineSource pause{clock, clock.now() + std::chrono::milliseconds(250), never};
      co_await select.ready(exited, limit, *started->ready, pause);
      (void)started->ready->try_take();
    }
    // The files and the cache must be handed over before the return, or they would be dropped here
    // while the server still uses them.
    if (ready) {
      running.instructions = std::move(handed);
      running.read_guard = std::move(guard);
      running.cache = std::move(own_cache);
      co_return std::move(running);
    }
    if (!failure && child.status()) {
      {
    // The exit can be seen before the last of stderr has been read. The message tail and the
    // transient flag both come from that drain, so neither is read until it has finished or the
    // wait has given up.
    auto flushing = StderrTail::wait_flushed(running.stderr_flushed, clock);
    co_await std::move(flushing);
  }
      auto message = exit_error_message("opencode serve", child.status(), running.stderr_tail);
      if (started->transient->load() && attempt < max_transient_restarts) {
        LOG_WARN(log_target, "opencode serve exited at startup on a transient fault; retrying",
                 {"attempt", std::to_string(attempt + 1)}, {"error", message});
        // The pause grows with each attempt: 250, 500, 750, then 1000 ms, 2.5 s in all.
        co_await clock.sleep_until(clock.now() + std::chrono::milliseconds(250) * (attempt + 1));
        continue;
      }
      co_return harness_fail(HarnessError::protocol(std::move(message)));
    }
    // Reached after the deadline, or when the exit was signalled without a status; the fallback
    // text belongs to the second case.
    auto stopping = stop_server(running);
    co_await std::move(stopping);
    co_return harness_fail(HarnessError::protocol(failure.value_or("opencode serve did not start")));
  }
}

rt::Awaitable<void> stop_server(RunningServer& running) {
  if (!running.child) co_return;
  // Gathered while the server still runs: once a parent has ended, its children get another parent
  // and can no longer be found through it.
  auto known = co_await running.child->descendants();
  auto stopping = running.child->shutdown(std::move(known), std::chrono::seconds(3));
  co_await std::move(stopping);
  // An empty child makes a second call return at once. The instruction file, guard and cache stay
  // with `running` until it is destroyed.
  running.child.reset();
}

}  // namespace tessarin::harness::opencode
