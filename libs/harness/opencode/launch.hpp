// Starting `opencode serve` for one session: a loopback port the child
// binds itself and names on its own output ("server listening on ..."),
// where nothing is sent before it does; a fresh password (a random UUID,
// sent only as the basic-auth value and in the child's environment); the
// engine's MCP server merged into the configuration the child reads; the
// masked stderr drain with its start-up fault flag; the route-set probe;
// and a few new starts after a transient start-up fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/run_request.hpp"
#include "harness/discovery/semver.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/opencode/own_packages.hpp"
#include "harness/opencode/project_instructions.hpp"
#include "harness/opencode/server.hpp"
#include "harness/process/owned_child.hpp"

namespace tessarin::harness::opencode {

struct LaunchSettings {
  std::filesystem::path program;
  std::filesystem::path cwd;
  // Added to the child's environment (the session's own variables).
  std::map<std::string, std::string> env;
  // The configuration the user gave (OPENCODE_CONFIG_CONTENT), if any.
  std::optional<std::string> config_content;
  std::optional<doc::McpServer> mcp_server;
  // Whether the server reads the project configuration of its folder and
  // the folders above it (opencode.json, .opencode/ plugins, commands,
  // agents, MCP servers): only where the user turned it on for the project.
  bool project_settings = false;
  // A chat's run, not a probe: without its project configuration it is
  // still told the project's instruction files.
  bool chat_run = false;
  // A server in a folder of the user's (a chat's or a listing's), not a
  // probe in one of the engine's: without its project configuration it runs
  // the engine's guard, which keeps the project's code out of it.
  bool users_folder = false;
  std::chrono::seconds startup_timeout{300};
  // The adapter's environment: the child starts from it and takes its PATH.
  env::Environment base_env;
  std::reference_wrapper<const rt::Clock> clock;
  // The adapter's program versions; none: the launch keeps its own.
  executable::ExecutableCachePtr executables{};
};

struct RunningServer {
  std::unique_ptr<process::OwnedChild> child;
  OpenCodeServer server;
  StderrTail stderr_tail;
  FlushSignal stderr_flushed;
  // The project's instruction text the server reads; kept while it runs.
  std::unique_ptr<instructions::HandedFile> instructions;
  // The plugin that keeps its reads to what they read and the project's
  // code out of it; kept while it runs.
  std::unique_ptr<instructions::HandedFile> read_guard;
  // The cache it is given in place of the user's; kept while it runs.
  std::unique_ptr<OwnCache> cache;
};

// Where the program's version puts the MCP entry: under "mcp" with
// "enabled" before 2, under "mcp"."servers" with "disabled" from 2 on; an
// unknown version gets none.
enum class VersionGate : std::uint8_t { Unknown, BelowTwo, TwoOrLater };
VersionGate version_gate(const std::optional<SemVer>& version);

// The child's OPENCODE_CONFIG_CONTENT: the user's object (blank: an empty
// one) with the MCP entry set; an error for a text that is not an object.
HarnessResult<std::string> merged_config(const std::optional<std::string>& user_config, const doc::McpServer& mcp,
                                         VersionGate gate);

// The port of a stdout line "server listening on http://127.0.0.1:PORT"
// (any letter case, a path after the port allowed); none for any other
// line, host or port.
std::optional<std::uint16_t> listening_port(std::string_view line);

// TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS when a positive whole number (an
// optional "+"), else 300 s.
std::chrono::seconds startup_timeout_from(const env::Environment& env);

rt::Awaitable<HarnessResult<RunningServer>> launch_server(LaunchSettings settings);

// Stops the server with every process below it (SIGTERM, 3 s, SIGKILL).
rt::Awaitable<void> stop_server(RunningServer& running);

}  // namespace tessarin::harness::opencode
