// The ACP agents the engine runs, one definition each (Devin, Grok, Hermes,
// Antigravity): how the program is found and started, its built-in models,
// its reasoning spellings, its timings and switches; and the resolution of
// a definition to the command that starts the agent.
//
// Definitions are plain values built on demand; resolution reads the
// environment and the file system on every call and caches nothing, so
// call it from the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/adapter/session.hpp"
#include "harness/discovery/availability.hpp"
#include "harness/install/adapter_install.hpp"
#include "harness/install/archive_install.hpp"

namespace tessarin::harness::acp {

struct PinnedServerArchive {
  std::string name;
  std::string version;
  std::string url;
  std::string file;
  // Empty while the build sets no digest: such an archive is never
  // downloaded.
  std::string sha512;
};

// The pinned Antigravity server of this build, and the earlier build whose
// installation still counts until this one is installed.
PinnedServerArchive antigravity_pinned_archive();
PinnedServerArchive antigravity_previous_archive();
// Both, newest first: the table the installed servers are matched against.
std::vector<PinnedServerArchive> antigravity_pinned_archives();
archive_install::ServerArchive server_archive(const PinnedServerArchive& pinned);

struct SessionTimings {
  rt::Duration stop_grace = std::chrono::seconds(2);
  rt::Duration kill_grace = std::chrono::seconds(3);
  rt::Duration handshake = std::chrono::seconds(120);
  rt::Duration settle = std::chrono::seconds(12);
  rt::Duration replay = std::chrono::seconds(90);
};

struct AcpAgent {
  HarnessKind kind = HarnessKind::Hermes;
  std::string display_name;
  std::string command_name;
  std::string executable_env;
  std::vector<std::string> args;
  std::function<std::vector<std::filesystem::path>(const env::Environment&)> candidate_paths;
  std::string not_found_hint;
  std::vector<Model> builtin_models;
  std::vector<ReasoningLevel> reasoning_levels;
  bool devin_reasoning = false;
  std::optional<rt::Duration> prompt_stall;
  std::string stall_text = "The agent process is likely wedged.";
  // Folders of the agent's own skills, offered as commands beside the ones
  // it announces.
  std::function<std::vector<std::filesystem::path>(const env::Environment&)> skill_dirs;
  // Announced command names the engine does not offer.
  std::vector<std::string> hidden_commands;
  std::optional<std::string> npm_package;
  // npm's "sha512-…" digest of that package: an install giving another is refused.
  std::optional<std::string> npm_integrity;
  std::optional<PinnedServerArchive> pinned_server;
  // Earlier pinned builds of the same server: an installation of one keeps
  // working until `pinned_server` is installed.
  std::vector<PinnedServerArchive> earlier_servers;
  std::optional<std::string> default_auth_method;
  bool waits_for_turn_end = false;
  bool prompt_markers = false;
  bool fold_effort_variants = false;
  // Set for tests and for an explicit choice: resolution uses it alone.
  std::optional<std::filesystem::path> executable;
  SessionTimings timings;
  rt::Duration discovery_timeout = std::chrono::seconds(10);

  // What the availability check reads.
  AcpAgentSpec search_spec(const env::Environment& env) const;
  std::vector<std::string> reasoning_values(std::optional<ReasoningLevel> level) const;
};

AcpAgent devin_agent();
AcpAgent grok_agent();
AcpAgent hermes_agent();
AcpAgent antigravity_agent();
std::optional<AcpAgent> agent_for(HarnessKind kind);

std::vector<std::filesystem::path> antigravity_skill_dirs(const env::Environment& env);
std::vector<std::filesystem::path> hermes_search_candidates(const env::Environment& env);
std::vector<Model> hermes_builtin_models();

std::vector<std::string> reasoning_values(std::optional<ReasoningLevel> level);
std::vector<std::string> devin_reasoning_values(std::optional<ReasoningLevel> level);

struct DirectCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const DirectCommand&, const DirectCommand&) = default;
};
struct NpmAdapterCommand {
  std::vector<std::string> args;
  adapter_install::AdapterPackage package;
  std::string bin;
  std::optional<std::string> integrity;
  friend bool operator==(const NpmAdapterCommand&, const NpmAdapterCommand&) = default;
};
struct InstalledServerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const InstalledServerCommand&, const InstalledServerCommand&) = default;
};
using AcpCommand = std::variant<DirectCommand, NpmAdapterCommand, InstalledServerCommand>;

HarnessResult<AcpCommand> resolve_command(const AcpAgent& agent, const env::Environment& env,
                                          executable::ExecutableCache& cache);
// The installed pinned server the agent runs: for Antigravity the newest
// installed build among its pinned ones, for another agent with a pinned
// server that one when its marker holds the pinned digest.
std::optional<std::filesystem::path> installed_pinned_server(const AcpAgent& agent, const env::Environment& env);

}  // namespace tessarin::harness::acp
