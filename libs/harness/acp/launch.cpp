/*
 * Turns an agent's description into a running child process with its pipes. The command is
 * resolved first, installing an npm adapter when it is missing, then the environment is built up
 * in layers, and finally the process is spawned and its stderr handed to a task of its own. Later
 * layers may replace earlier ones, so their order is part of the behaviour. Most failures come
 * back as a HarnessError, while missing browser suppression is merely logged.
 */
#include "harness/acp/launch.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "harness/claude/launch.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/install/adapter_install.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"

namespace tessarin::harness::acp {

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";

// The adapter's own arguments stay in front, since they may be what the program needs to find the
// adapter; the agent's follow.
LaunchCommand with_args(adapter_install::AdapterCommand command, const std::vector<std::string>& args) {
  LaunchCommand out{std::move(command.program), std::move(command.args)};
  out.args.insert(out.args.end(), args.begin(), args.end());
  return out;
}

}  // namespace

// Finds the program to run, on the blocking pool because the lookup may touch the disk. `agent`
// and `clock` are borrowed across the awaits and have to outlive them.
rt::Awaitable<HarnessResult<LaunchCommand>> resolve_or_install_command(const AcpAgent& agent, env::Environment env,
                                                                      const rt::Clock& clock,
                                                                      executable::ExecutableCachePtr executables,
                                                                      bool install_in_foreground) {
  auto resolving = [&agent, env, executables] { return resolve_command(agent, env, *executables); };
  auto resolved = co_await rt::run_blocking(std::move(resolving));
  // Two results are nested: the outer one fails when the blocking call itself does, the inner one
  // when the lookup does.
  if (!resolved) co_return harness_fail(HarnessError::from(resolved.error()));
  if (!*resolved) co_return harness_fail(std::move(resolved->error()));
  auto& command = **resolved;
  if (auto* direct = std::get_if<DirectCommand>(&command)) co_return LaunchCommand{direct->program, direct->args};
  if (auto* server = std::get_if<InstalledServerCommand>(&command)) co_return LaunchCommand{server->program, server->args};
  // std::get throws on any other alternative, so a new kind of command needs its own branch before
  // this line.
  auto& npm = std::get<NpmAdapterCommand>(command);
  auto bin = adapter_install::installed_bin(npm.package, npm.bin, env);
  // The install goes on in a detached task while the caller gets an error right away; a later
  // attempt can find the adapter installed. With `install_in_foreground` the install is awaited
  // instead.
  if (!bin && !install_in_foreground) {
    auto executor = co_await boost::asio::this_coro::executor;
    (void)rt::spawn(executor, adapter_install::prewarm_adapter(npm.package, npm.bin, agent.display_name, env, clock,
                                                                    npm.integrity));
    co_return harness_fail(HarnessError::protocol(agent.display_name + " adapter is installing in the background"));
  }
  if (!bin) {
    auto installing = adapter_install::ensure_adapter(npm.package, npm.bin, agent.display_name, env, clock, npm.integrity);
    auto installed = co_await std::move(installing);
    if (!installed) co_return harness_fail(std::move(installed.error()));
    bin = *installed;
  }
  auto runnable = adapter_install::command_for_bin(*bin, env, *executables);
  if (!runnable) co_return harness_fail(std::move(runnable.error()));
  co_return with_args(std::move(*runnable), npm.args);
}

// Both alternatives are strings, so only the index tells them apart: 0 is a command for BROWSER, 1
// the reason there is none. They have to be built and read by index, as a lookup by type would not
// compile.
std::variant<std::string, std::string> noop_browser() {
  for (const char* candidate : {"/usr/bin/true", "/bin/true"}) {
    std::error_code ec;
    // Gives "/usr/bin/true %s", a command that takes the address and does nothing with it.
    if (std::filesystem::exists(candidate, ec)) return std::variant<std::string, std::string>(std::in_place_index<0>, fmt::format("{} %s", candidate));
  }
  std::error_code ec;
  // Without a `true` program, this executable stands in for it, started with --noop-browser. The
  // link exists on Linux; where it can't be read, the reason is returned.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::variant<std::string, std::string>(std::in_place_index<1>, "No executable can suppress the browser");
  auto text = self.string();
  // The path is put between single quotes in a value where ':' separates entries and '%' starts a
  // placeholder, so a path holding one of these would be read wrongly.
  if (text.find_first_of(":'%") != std::string::npos)
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "The executable path cannot be used for browser suppression");
  return std::variant<std::string, std::string>(std::in_place_index<0>, fmt::format("'{}' --noop-browser %s", text));
}

// Acts only when the harness folder lies beside the program; otherwise neither variable is set.
// PYTHONUNBUFFERED makes Python write its output at once instead of holding it in a buffer.
void set_antigravity_env(HarnessKind kind, process::Command& command, const std::filesystem::path& program) {
  if (kind != HarnessKind::Antigravity) return;
  std::error_code ec;
  auto harness_dir = program.parent_path() / "localharness_external";
  if (!std::filesystem::is_directory(harness_dir, ec)) return;
  command.set_env("ANTIGRAVITY_HARNESS_PATH", harness_dir.string());
  command.set_env("PYTHONUNBUFFERED", "1");
}

// `agent` and `clock` are borrowed until this completes. `env` is copied into the resolving step
// because it is needed again for the command.
rt::Awaitable<HarnessResult<AcpChild>> spawn_agent(const AcpAgent& agent, std::string cwd,
                                                   std::map<std::string, std::string> extra_env, env::Environment env,
                                                   const rt::Clock& clock, executable::ExecutableCachePtr executables,
                                                   bool install_in_foreground) {
  auto resolving = resolve_or_install_command(agent, env, clock, std::move(executables), install_in_foreground);
  auto launch = co_await std::move(resolving);
  if (!launch) co_return harness_fail(std::move(launch.error()));
  process::Command command(launch->program.string(), env);
  command.args = launch->args;
  claude::scrub_env(command);
  process::set_search_path(command, launch->program.string(), env);
  set_antigravity_env(agent.kind, command, launch->program);
  // An empty cwd leaves the command's own setting untouched.
  if (!cwd.empty()) command.cwd = cwd;
  if (agent.kind == HarnessKind::Antigravity) {
    // Unlike the browser setting below, this one is required: without a home the agent isn't
    // started.
    auto home = antigravity_paths::gemini_home(env);
    if (!home) co_return harness_fail(std::move(home.error()));
    command.set_env("GEMINI_HOME", home->string());
    auto browser = noop_browser();
    if (browser.index() == 0) command.set_env("BROWSER", std::get<0>(browser));
    else LOG_WARN(log_target, "Antigravity browser suppression is unavailable", {"reason", std::get<1>(browser)});
    // The pinned server gets a temporary folder of its own.
    if (auto server = installed_pinned_server(agent, env); server && *server == launch->program) {
      // Reached when the resolved program is the pinned server itself; another Antigravity program
      // keeps the usual temporary folder.
      auto scratch = scratch::create_dir(agent.command_name, env);
      if (!scratch) co_return harness_fail(HarnessError::io(std::move(scratch.error())));
      set_temp_env(scratch->string(), command);
    }
  }
  // Set after the values above, so a caller's GEMINI_HOME or BROWSER is the one applied last.
  for (const auto& [name, value] : extra_env) command.set_env(name, value);
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto spawned = process::spawn(command);
  if (!spawned) co_return harness_fail(launch::spawn_failure(spawned.error(), cwd, launch->program.string()));
  AcpChild out;
  // The three pipes are taken out before `*spawned` is moved into the OwnedChild; afterwards they
  // could no longer be read from it.
  out.stdin_pipe = std::move(spawned->stdin_pipe);
  out.stdout_pipe = std::move(spawned->stdout_pipe);
  auto err = std::move(spawned->stderr_pipe);
  out.child = std::make_unique<process::OwnedChild>(std::move(*spawned), clock, command.base_env);
  out.flushed = StderrTail::new_flush_signal();
  if (err) {
    // Stderr is read in a separate task, because a child blocks on writing once a pipe that no one
    // reads is full. The task's result isn't awaited here.
    auto executor = co_await boost::asio::this_coro::executor;
    (void)rt::spawn(executor, drain_stderr(std::move(err), out.tail,
                                           stderr_drain(out.flushed, agent.kind == HarnessKind::Antigravity, out.sign_in)));
  }
  co_return out;
}

}  // namespace tessarin::harness::acp
