// Whether the Cursor, ACP and OpenCode agents can be used here: the checks
// behind their adapters' `is_available`, over the few adapter settings they
// read, plus the program searches they rest on.
//
// Blocking (file system, and version probes when a search meets several
// copies): call from the blocking pool. Read the environment passed in and
// probe through the cache passed in; otherwise share nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "doc/records/run_request.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness {

namespace cursor {
// ~/.local/bin and ~/.cursor/bin (only when HOME is known), then
// /opt/homebrew/bin and /usr/local/bin, each with "cursor-agent".
std::vector<std::filesystem::path> agent_candidates(const env::Environment& env);

// True at the first of: a configured program path, a "cursor-agent" found,
// CURSOR_API_KEY set and not empty, ~/.cursor/sdk/auth.json a regular file.
bool is_available(const std::optional<std::filesystem::path>& configured_program, const env::Environment& env,
                  executable::ExecutableCache& cache);
}  // namespace cursor

namespace acp {
// How an ACP agent is found: what its availability check reads.
struct AcpAgentSpec {
  doc::HarnessKind kind = doc::HarnessKind::Devin;
  // The variable that names the agent's program instead of a search.
  std::string executable_env;
  // The program name to search for.
  std::string program;
  // The agent's own candidate paths, worked out when asked (they follow HOME).
  std::function<std::vector<std::filesystem::path>()> extra_candidates;
};

// The program search of the agent: its program name with its candidates;
// for Antigravity, failing that, its packaged server files by name.
std::optional<std::filesystem::path> find_agent_program(const AcpAgentSpec& spec, const env::Environment& env,
                                                        executable::ExecutableCache& cache);

// A configured path, else the override variable, decides alone (an existing
// regular file or not); else a managed installation (`managed_install`, the
// adapter's lookup of its installed server) makes it available; else the
// program search.
bool is_available(const AcpAgentSpec& spec, const std::optional<std::filesystem::path>& configured_program,
                  const std::function<std::optional<std::filesystem::path>()>& managed_install,
                  const env::Environment& env, executable::ExecutableCache& cache);
}  // namespace acp

namespace opencode {
// ~/.opencode/bin, ~/.local/bin, ~/.bun/bin, ~/.npm-global/bin (only when
// HOME is known), then /opt/homebrew/bin and /usr/local/bin, with "opencode".
std::vector<std::filesystem::path> agent_candidates(const env::Environment& env);

// OPENCODE_EXECUTABLE when it names an existing regular file, else the
// search for "opencode".
std::optional<std::filesystem::path> resolve_executable(const env::Environment& env, executable::ExecutableCache& cache);

// A configured program or a running server's address makes it available
// without a search.
bool is_available(const std::optional<std::filesystem::path>& configured_program,
                  const std::optional<std::string>& server_url, const env::Environment& env,
                  executable::ExecutableCache& cache);
}  // namespace opencode

}  // namespace tessarin::harness
