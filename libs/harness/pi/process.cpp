/*
 * Finds the `pi` program, builds its command line and environment, and turns the started child
 * into a `PiProcess` with its stderr drain and RPC tasks running. `spawn_rpc` does the slow
 * preparation in one closure on the blocking pool, then spawns and wires the pipes back in the
 * coroutine. The bridge folder is a plain path that passes from the prepared value to the
 * `PiProcess`, whose destructor removes it; before that hand-over, a failing step has to remove it
 * itself.
 */
#include "harness/pi/process.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/fs/private_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/claude/launch.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/semver.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/launch/explicit_path.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/pi/bridge.hpp"
#include "harness/pi/project_context.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::pi {

namespace {

// Turns a failed existence check into `binary_not_found`, so a wrongly configured path reads to
// callers like a failed search.
HarnessResult<std::filesystem::path> existing(const std::filesystem::path& path) {
  auto found = executable::require_existing(path);
  if (!found) return harness_fail(HarnessError::binary_not_found(found.error().message()));
  return *found;
}

// The bridge folder with its one file, in the engine's own temporary
// folder: Pi loads the module by its path when it starts, so no agent may
// reach it in between. Removed again when writing fails.
HarnessResult<std::filesystem::path> write_bridge(const env::Environment& env, const rt::Clock& clock) {
  auto dir = scratch::create_dir("pi-mcp", env);
  if (!dir) return harness_fail(HarnessError::io(dir.error()));
  const auto file = *dir / bridge_file_name;
  auto written = [&file]() -> Result<void> {
    // `create_new` refuses a file that is already there, so the module text is only ever written
    // to a file made here.
    auto opened = fs::open_private_file(file, fs::PrivateOpen::create_new);
    if (!opened) return fail(std::move(opened.error()));
    return fs::write_all(opened->get(), bridge_module_text());
  }();
  if (!written) {
    auto error = std::move(written.error()).context("cannot write the Pi MCP bridge " + file.string());
    scratch::remove_dir(*dir, clock);
    return harness_fail(HarnessError::io(std::move(error)));
  }
  return *dir;
}

}  // namespace

HarnessResult<std::filesystem::path> resolve_executable(const PiSettings& settings) {
  // The setting wins over PI_EXECUTABLE, and both return straight from `existing`. A configured
  // path that is missing is therefore an error and never falls through to the search below.
  if (settings.executable) return existing(*settings.executable);
  // Set, even to nothing, it is the program: no search behind it.
  if (auto named = settings.env.raw("PI_EXECUTABLE")) return existing(*named);
  const auto home = home_dir_or_dot(settings.env);
  std::vector<std::filesystem::path> extra = {home / ".local/bin/pi", home / ".npm-global/bin/pi",
                                              "/opt/homebrew/bin/pi", "/usr/local/bin/pi"};
  if (auto found = npm_tools::find_executable("pi", std::move(extra), settings.env, *settings.executables)) return *found;
  return harness_fail(
      HarnessError::binary_not_found("Pi CLI: install Pi or set PI_EXECUTABLE (the pi-acp adapter is not used)"));
}

// Refuses only a version that is known to be too old: a failed probe or text that does not parse
// gives no refusal, and the launch goes on. With a minimum of 0.85.1, "0.85.0" is refused and
// "0.85.1" passes. The minimum's own parse is dereferenced unchecked, so the constant must stay a
// valid version.
std::optional<HarnessError> version_refusal(const std::optional<std::string>& probed) {
  if (!probed) return std::nullopt;
  auto version = SemVer::parse(*probed);
  if (!version) return std::nullopt;
  if (*version >= *SemVer::parse(minimum_pi_version)) return std::nullopt;
  return HarnessError::protocol(
      fmt::format("Pi {} is unsupported; update Pi to {} or newer", version->to_string(), minimum_pi_version));
}

// The body runs before the members are destroyed, so the bridge folder is removed first and
// `child`, declared first, is dropped last of all.
PiProcess::~PiProcess() {
  stderr_drain.abort();
  if (bridge_dir) scratch::remove_dir(*bridge_dir, clock.get());
}

rt::Awaitable<void> PiProcess::shutdown(rt::Duration grace) {
  // Dialogs are cancelled while the child still runs, because their replies travel over its stdin.
  // This happens even without a child, where nothing else is left to stop.
  dialogs.cancel_all(writer());
  if (!child) co_return;
  auto stopping = child->shutdown({}, grace);
  co_await std::move(stopping);
}

// `settings` is held by reference across suspensions, so the caller must keep it alive until the
// result arrives. `launch` is taken by value and lives in the coroutine frame, which lets the
// closure below refer to it from another thread.
rt::Awaitable<HarnessResult<std::unique_ptr<PiProcess>>> spawn_rpc(const PiSettings& settings, PiLaunch launch) {
  auto ex = co_await boost::asio::this_coro::executor;
  const rt::Clock& clock = settings.clock.get();
  struct Prepared {
    process::Command command;
    std::optional<std::filesystem::path> bridge_dir;
    std::unique_ptr<instructions::HandedFile> context_file;
  };
  // Program search, version probe, login-shell PATH and the bridge file
  // all touch the disk or run programs.
  auto prepare = [&settings, &launch, &clock]() -> HarnessResult<Prepared> {
    auto program = resolve_executable(settings);
    if (!program) return harness_fail(std::move(program.error()));
    // Only the settings field skips the gate; a program named by PI_EXECUTABLE is still probed and
    // can be refused. A failed probe is passed on as no version, which `version_refusal` lets
    // through.
    if (!settings.executable) {
      auto version = settings.executables->probe_version(*program);
      if (auto refusal = version_refusal(version ? std::optional(version->to_string()) : std::nullopt))
        return harness_fail(std::move(*refusal));
    }
    Prepared p{.command = process::Command(program->string(), settings.env), .bridge_dir = std::nullopt,
               .context_file = {}};
    // The order of the environment steps matters: the scrub comes first so that it cannot remove
    // what is set afterwards, and the caller's map comes after the agent folder, so an entry of
    // the same name there wins.
    claude::scrub_env(p.command);
    process::set_search_path(p.command, program->string(), settings.env);
    if (settings.agent_dir) p.command.set_env("PI_CODING_AGENT_DIR", settings.agent_dir->string());
    for (const auto& [name, value] : launch.env) p.command.set_env(name, value);
    p.command.arg("--mode").arg("rpc").arg("--no-themes");
    if (!launch.project_settings) p.command.arg("--no-approve");
    for (const auto& a : launch.extra_args) p.command.arg(a);
    if (launch.hand_context) {
      auto context = hand_context(launch.cwd, launch.hand_context, settings.env);
      if (!context) return harness_fail(HarnessError::io(std::move(context.error())));
      for (auto& a : context->args) p.command.arg(std::move(a));
      p.context_file = std::move(context->file);
    }
    p.command.cwd = launch.cwd;
    p.command.stdin_mode = process::Stdio::pipe;
    p.command.stdout_mode = process::Stdio::pipe;
    p.command.stderr_mode = process::Stdio::pipe;
    p.command.kill_on_drop = true;
    // Written last in the closure: no later step here returns an error, so a failed check or
    // context file leaves no bridge folder behind, and only a failed spawn has to clean one up.
    if (launch.mcp_server) {
      auto dir = write_bridge(settings.env, clock);
      if (!dir) return harness_fail(std::move(dir.error()));
      p.bridge_dir = *dir;
      p.command.arg("--extension").arg((*dir / bridge_file_name).string());
      // After the caller's map: the bridge's server is the session's own.
      p.command.set_env(std::string(bridge_env_var), json::write(*launch.mcp_server));
    }
    return p;
  };
  // The result has two layers: the outer error means the blocking call itself failed, the inner
  // one is the refusal or failure that `prepare` returned. The closure refers to locals of this
  // coroutine, so the frame has to outlive its run.
  auto prepared = co_await rt::run_blocking(prepare);
  if (!prepared) co_return harness_fail(HarnessError::io(prepared.error()));
  if (!*prepared) co_return harness_fail(std::move(prepared->error()));
  auto& p = **prepared;

  auto spawned = process::spawn(p.command);
  if (!spawned) {
    // The context file is released by its own `unique_ptr`, but the bridge folder is only a path
    // here and needs removing by hand.
    if (p.bridge_dir) scratch::remove_dir(*p.bridge_dir, clock);
    co_return harness_fail(launch::spawn_failure(spawned.error(), launch.cwd, executable::version_label(p.command.program, *settings.executables)));
  }
  auto out = std::make_unique<PiProcess>(ex, clock);
  out->bridge_dir = std::move(p.bridge_dir);
  out->context_file = std::move(p.context_file);
  // The pipes are taken out first, since `OwnedChild` then receives the rest of `spawned` by move.
  auto in_pipe = std::move(spawned->stdin_pipe);
  auto out_pipe = std::move(spawned->stdout_pipe);
  auto err_pipe = std::move(spawned->stderr_pipe);
  out->child = std::make_unique<process::OwnedChild>(std::move(*spawned), clock, p.command.base_env);
  // Created before the drain starts, because the drain and the process must share the same signal.
  out->stderr_flushed = StderrTail::new_flush_signal();
  out->stderr_drain = rt::spawn(ex, drain_stderr(std::move(err_pipe), out->stderr_tail,
                                                 StderrDrain{.log_target = "", .flush = out->stderr_flushed, .inspect = {}, .after_push = {}}));
  out->rpc = PiRpc::start(ex, std::move(in_pipe), std::move(out_pipe), rpc_line_cap);
  co_return out;
}

}  // namespace tessarin::harness::pi
