// A running `pi` child in RPC mode (`PiProcess`) and how it is found and
// started: the program search with its version gate, the command line, the
// environment, the per-run MCP bridge folder, the stderr drain and the
// `PiRpc` channel. `PiSettings` is the part of the adapter value that
// launches read.
//
// A `PiProcess` has one owner (a session or a catalog task); dropping it
// kills the child's group and removes the bridge folder. `resolve_executable`
// may probe candidates with "--version" and so blocks: async callers run it
// on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/run_request.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/instructions/handed_file.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/pi/dialogs.hpp"
#include "harness/pi/rpc.hpp"
#include "harness/process/owned_child.hpp"

namespace tessarin::harness::pi {

struct PiSettings {
  // Probes through `executables` (the engine's cache), or a cache of its own.
  PiSettings(env::Environment environment, const rt::Clock& clock, executable::ExecutableCachePtr executables = nullptr)
      : env(std::move(environment)), clock(clock), executables(executable::shared_or_own(std::move(executables), clock, env)) {}
  // The `pi` program; when set it must exist and no version gate applies.
  std::optional<std::filesystem::path> executable;
  // Exported to the child as PI_CODING_AGENT_DIR.
  std::optional<std::filesystem::path> agent_dir;
  std::optional<std::filesystem::path> sessions_dir;
  std::chrono::seconds abort_wait{2};
  std::chrono::seconds stop_grace{3};
  std::chrono::seconds idle_grace{15};
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  executable::ExecutableCachePtr executables;
};

// Pi releases older than this speak an older RPC dialect.
inline constexpr std::string_view minimum_pi_version = "0.85.1";

HarnessResult<std::filesystem::path> resolve_executable(const PiSettings& settings);
// The version gate on a probed version: the refusal, or nothing.
std::optional<HarnessError> version_refusal(const std::optional<std::string>& probed);

struct PiProcess {
  PiProcess(rt::Executor ex, const rt::Clock& clock) : dialogs(std::move(ex), clock), clock(clock) {}
  PiProcess(PiProcess&&) noexcept = default;
  PiProcess& operator=(PiProcess&&) noexcept = default;
  PiProcess(const PiProcess&) = delete;
  PiProcess& operator=(const PiProcess&) = delete;
  ~PiProcess();

  std::unique_ptr<process::OwnedChild> child;
  std::optional<std::filesystem::path> bridge_dir;
  // The project's context text a chat's Pi was handed; kept while it runs.
  std::unique_ptr<instructions::HandedFile> context_file;
  PiRpc rpc;
  // Set once, 100 ms after the child's exit was first seen.
  std::optional<rt::Instant> exit_deadline;
  StderrTail stderr_tail;
  FlushSignal stderr_flushed;
  rt::JoinHandle<void> stderr_drain;
  PiDialogs dialogs;
  std::reference_wrapper<const rt::Clock> clock;

  const PiWriter& writer() const { return rpc.writer(); }
  // Cancels open dialogs, then stops the process group: SIGTERM, `grace`,
  // SIGKILL, stray descendants last.
  rt::Awaitable<void> shutdown(rt::Duration grace);
};

struct PiLaunch {
  std::filesystem::path cwd;
  std::vector<std::string> extra_args;
  std::optional<doc::McpServer> mcp_server;
  std::map<std::string, std::string> env;
  // A chat's run, with the agent folder whose own file Pi would read: Pi
  // reads no context files itself and is handed their text
  // (project_context.hpp).
  std::optional<std::filesystem::path> hand_context;
  // Whether Pi may load what the project's `.pi` folder and `.agents/skills`
  // name (extensions, MCP servers, skills, SYSTEM.md): only where the user
  // turned the project's settings on. Otherwise `--no-approve`, which
  // overrules a trust the user gave the project in Pi's own trust.json.
  bool project_settings = false;
};

// Checks, builds and starts the child; the command line is the program,
// "--mode", "rpc", "--no-themes", "--no-approve" unless the project's
// settings are on, the extra arguments, then "--extension"
// and the bridge file when an MCP server is given, and a chat's context
// arguments.
rt::Awaitable<HarnessResult<std::unique_ptr<PiProcess>>> spawn_rpc(const PiSettings& settings, PiLaunch launch);

}  // namespace tessarin::harness::pi
