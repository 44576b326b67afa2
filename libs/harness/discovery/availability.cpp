/*
 * Answers whether an agent can run on this machine by trying its sources in a fixed order and
 * stopping at the first that decides. The candidate builders list paths without testing that they
 * exist; `npm_tools::find_executable` does that filtering and picks by version among several
 * copies. The agents differ in what an explicit setting means: for Cursor and OpenCode a
 * configured program is enough by itself, while an ACP agent's must be an existing regular file.
 * Nothing is stored here beyond what the caller's `cache` keeps.
 */
#include "harness/discovery/availability.hpp"

#include "harness/adapter/helpers.hpp"
#include "harness/discovery/find_executable.hpp"

namespace tessarin::harness {

namespace {

// Takes an error code so that a missing file or unreadable folder gives false instead of throwing.
bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// `name` in each home folder (when HOME is known), then in the two fixed
// system folders.
std::vector<std::filesystem::path> candidates_in(const std::string& name, const std::vector<const char*>& home_folders,
                                    const env::Environment& env) {
  std::vector<std::filesystem::path> out;
  // Without a home only the two system folders remain, so "opencode" gives 2 paths instead of 6.
  if (auto home = home_dir_from_env(env))
    for (const char* folder : home_folders) out.push_back(*home / folder / name);
  out.push_back(std::filesystem::path("/opt/homebrew/bin") / name);
  out.push_back(std::filesystem::path("/usr/local/bin") / name);
  return out;
}

}  // namespace

namespace cursor {

std::vector<std::filesystem::path> agent_candidates(const env::Environment& env) {
  return candidates_in("cursor-agent", {".local/bin", ".cursor/bin"}, env);
}

bool is_available(const std::optional<std::filesystem::path>& configured_program, const env::Environment& env,
                  executable::ExecutableCache& cache) {
  if (configured_program) return true;
  if (npm_tools::find_executable("cursor-agent", agent_candidates(env), env, cache)) return true;
  if (env.non_empty("CURSOR_API_KEY")) return true;
  return regular_file_exists(home_dir_or_dot(env) / ".cursor/sdk/auth.json");
}

}  // namespace cursor

namespace acp {

std::optional<std::filesystem::path> find_agent_program(const AcpAgentSpec& spec, const env::Environment& env,
                                                        executable::ExecutableCache& cache) {
  // An empty `std::function` throws when called, so an agent without candidates of its own yields
  // an empty list here.
  auto extra = [&] { return spec.extra_candidates ? spec.extra_candidates() : std::vector<std::filesystem::path>{}; };
  if (auto found = npm_tools::find_executable(spec.program, extra(), env, cache)) return found;
  if (spec.kind != doc::HarnessKind::Antigravity) return std::nullopt;
  for (const char* server : {"agy_acp_server.par", "agy_acp_server.exe"})
    if (auto found = npm_tools::find_executable(server, extra(), env, cache)) return found;
  return std::nullopt;
}

bool is_available(const AcpAgentSpec& spec, const std::optional<std::filesystem::path>& configured_program,
                  const std::function<std::optional<std::filesystem::path>()>& managed_install, const env::Environment& env,
                  executable::ExecutableCache& cache) {
  // An explicit choice is not second-guessed by a search elsewhere.
  if (configured_program) return regular_file_exists(*configured_program);
  // Once set and not empty, the variable ends the check: naming a missing file gives false even if
  // the program is on PATH.
  if (!spec.executable_env.empty())
    if (auto value = env.non_empty(spec.executable_env)) return regular_file_exists(*value);
  if (managed_install && managed_install()) return true;
  // Goes through the wider search, since this agent may be present only as one of its server
  // files.
  if (spec.kind == doc::HarnessKind::Antigravity) return find_agent_program(spec, env, cache).has_value();
  auto extra = spec.extra_candidates ? spec.extra_candidates() : std::vector<std::filesystem::path>{};
  return npm_tools::find_executable(spec.program, std::move(extra), env, cache).has_value();
}

}  // namespace acp

namespace opencode {

std::vector<std::filesystem::path> agent_candidates(const env::Environment& env) {
  return candidates_in("opencode", {".opencode/bin", ".local/bin", ".bun/bin", ".npm-global/bin"}, env);
}

std::optional<std::filesystem::path> resolve_executable(const env::Environment& env, executable::ExecutableCache& cache) {
  // A value naming no regular file is passed over and the search still runs, unlike an ACP agent's
  // override variable.
  if (auto value = env.non_empty("OPENCODE_EXECUTABLE"); value && regular_file_exists(*value)) return std::filesystem::path(*value);
  return npm_tools::find_executable("opencode", agent_candidates(env), env, cache);
}

bool is_available(const std::optional<std::filesystem::path>& configured_program, const std::optional<std::string>& server_url,
                  const env::Environment& env, executable::ExecutableCache& cache) {
  if (configured_program || server_url) return true;
  return resolve_executable(env, cache).has_value();
}

}  // namespace opencode

}  // namespace tessarin::harness
