/*
 * Describes each ACP agent as a value and turns such a value into the command that starts it.
 * `agent_for` picks the definition by kind, and `resolve_command` walks a fixed order: explicit
 * path, environment variable, search of the machine, npm package, installed pinned server, then
 * the not-found hint. The definition's fields steer that walk, so an agent without `npm_package`
 * or `pinned_server` passes over those steps. The first step that yields a command wins, but an
 * explicit path or variable that fails ends the walk with an error.
 */
#include "harness/acp/agents.hpp"

#include "harness/acp/installed_servers.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/credentials/agent_homes.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/launch/explicit_path.hpp"

#ifndef TESSARIN_ANTIGRAVITY_SHA512
// Stays empty unless the build defines it; `server_archive` then passes on no expected digest.
#define TESSARIN_ANTIGRAVITY_SHA512 ""
#endif
#ifndef TESSARIN_ANTIGRAVITY_PREVIOUS_SHA512
#define TESSARIN_ANTIGRAVITY_PREVIOUS_SHA512 ""
#endif
#ifndef TESSARIN_ANTIGRAVITY_DOWNLOAD_HOST
// An override must have no trailing slash, because the archive paths appended to it begin with
// one.
#define TESSARIN_ANTIGRAVITY_DOWNLOAD_HOST "https://dl.google.com"
#endif
#ifndef TESSARIN_DEVIN_INSTALL_URL
// This address and the two install addresses below go into the not-found hints as text; nothing
// here fetches them.
#define TESSARIN_DEVIN_INSTALL_URL "https://cli.devin.ai/install.sh"
#endif
#ifndef TESSARIN_GROK_INSTALL_URL
#define TESSARIN_GROK_INSTALL_URL "https://x.ai/cli/install.sh"
#endif
#ifndef TESSARIN_HERMES_INSTALL_URL
#define TESSARIN_HERMES_INSTALL_URL "https://hermes-agent.nousresearch.com/install.sh"
#endif

namespace tessarin::harness::acp {

using namespace std::chrono_literals;

namespace {

// Lists places to look without checking that they exist. With home /home/u, the folders .local/bin
// and .hermes/bin and the name hermes, the result is /home/u/.local/bin/hermes,
// /home/u/.hermes/bin/hermes, /opt/homebrew/bin/hermes, /usr/local/bin/hermes. Without a home
// folder only the last two remain.
std::vector<std::filesystem::path> home_then_system(const env::Environment& env, std::initializer_list<const char*> home_dirs,
                                       const char* name) {
  std::vector<std::filesystem::path> out;
  if (auto home = home_dir_from_env(env))
    for (const char* dir : home_dirs) out.push_back(*home / dir / name);
  out.push_back(std::filesystem::path("/opt/homebrew/bin") / name);
  out.push_back(std::filesystem::path("/usr/local/bin") / name);
  return out;
}

Model model(std::string id, std::string label, std::optional<std::string> description,
            std::vector<ReasoningLevel> levels = {}) {
  return Model{std::move(id), std::move(label), std::move(description), std::move(levels), {}};
}

// Serves paths the user named. A missing file becomes a binary-not-found error that names the
// path, and the command carries the path the check returned, not the one passed in.
HarnessResult<AcpCommand> existing(const std::filesystem::path& path, const std::vector<std::string>& args) {
  auto found = executable::require_existing(path);
  if (!found) return harness_fail(HarnessError::binary_not_found(path.string() + " does not exist"));
  return AcpCommand{DirectCommand{*found, args}};
}

}  // namespace

PinnedServerArchive antigravity_pinned_archive() {
  // The version stands both in its own field and inside the address, and the digest belongs to
  // that one archive, so all three change together.
  return PinnedServerArchive{
      "antigravity-acp", "1.2.1",
      std::string(TESSARIN_ANTIGRAVITY_DOWNLOAD_HOST) +
          "/agy-extensions/releases/linux/agy-acp-server-1.2.1-linux-x86_64.zip",
      "agy_acp_server.par", TESSARIN_ANTIGRAVITY_SHA512};
}

PinnedServerArchive antigravity_previous_archive() {
  // The file name in this address follows another pattern than the newer build's, so it can't be
  // derived from the version alone.
  return PinnedServerArchive{
      "antigravity-acp", "1.1.1",
      std::string(TESSARIN_ANTIGRAVITY_DOWNLOAD_HOST) +
          "/agy-extensions/releases/linux/agy-acp-server-agy_acp_server_1.1.1-linux-x86_64.zip",
      "agy_acp_server.par", TESSARIN_ANTIGRAVITY_PREVIOUS_SHA512};
}

std::vector<PinnedServerArchive> antigravity_pinned_archives() {
  // `antigravity_agent` sets the same two archives as `pinned_server` and `earlier_servers`; a
  // further build has to be added in both places.
  return {antigravity_pinned_archive(), antigravity_previous_archive()};
}

archive_install::ServerArchive server_archive(const PinnedServerArchive& pinned) {
  std::optional<std::string> digest;
  // An empty string becomes no digest at all, so the receiver can tell "none known" from a value
  // to compare.
  if (!pinned.sha512.empty()) digest = pinned.sha512;
  return archive_install::ServerArchive{pinned.name, pinned.version, pinned.url, pinned.file,
                                        pinned.sha512, std::move(digest), "Antigravity"};
}

AcpAgentSpec AcpAgent::search_spec(const env::Environment& env) const {
  // The callable may outlive this agent, so it captures copies of the function and the
  // environment, not `this`. The empty check is needed because calling an empty `std::function`
  // throws.
  auto candidates = candidate_paths;
  return AcpAgentSpec{kind, executable_env, command_name, [candidates, env] {
                        return candidates ? candidates(env) : std::vector<std::filesystem::path>{};
                      }};
}

std::vector<std::string> AcpAgent::reasoning_values(std::optional<ReasoningLevel> level) const {
  // The `acp::` qualifier is required: the bare name would find this member function again and
  // recurse without end.
  return devin_reasoning ? devin_reasoning_values(level) : acp::reasoning_values(level);
}

// Gives the level's own spelling first, then substitutes. Max yields max, xhigh, high, so a weaker
// effort can stand in, while Medium has no substitute. No level yields an empty list.
std::vector<std::string> reasoning_values(std::optional<ReasoningLevel> level) {
  if (!level) return {};
  switch (*level) {
    case ReasoningLevel::Minimal: return {"minimal", "low"};
    case ReasoningLevel::Low: return {"low", "minimal"};
    case ReasoningLevel::Medium: return {"medium"};
    case ReasoningLevel::High: return {"high"};
    case ReasoningLevel::Xhigh: return {"xhigh", "x-high"};
    case ReasoningLevel::Max: return {"max", "xhigh", "high"};
    // Takes every level without a case above, so a level added to the enum gets these spellings
    // until it has its own case.
    default: return {"ultra", "max"};
  }
}

std::vector<std::string> devin_reasoning_values(std::optional<ReasoningLevel> level) {
  // An empty optional never equals Minimal, so "no level" falls through to the shared table and
  // stays an empty list.
  if (level == ReasoningLevel::Minimal) return {"none", "minimal", "low"};
  return reasoning_values(level);
}

std::vector<std::filesystem::path> hermes_search_candidates(const env::Environment& env) {
  return home_then_system(env, {".local/bin", ".hermes/bin"}, "hermes");
}

std::vector<Model> hermes_builtin_models() {
  // The escaped bytes are a UTF-8 em dash. The space after them matters, since a hex escape
  // swallows any hex digits that follow it directly.
  return {model("hermes-4-405b", "Hermes 4 405B", "Nous Research's hybrid-reasoning flagship"),
          model("hermes-4-70b", "Hermes 4 70B", "Faster Hermes 4 \xe2\x80\x94 same post-training, 70B")};
}

AcpAgent devin_agent() {
  AcpAgent a;
  a.kind = HarnessKind::Devin;
  a.display_name = "Devin";
  a.command_name = "devin";
  a.executable_env = "DEVIN_EXECUTABLE";
  a.args = {"acp"};
  a.candidate_paths = [](const env::Environment& env) { return home_then_system(env, {".local/bin"}, "devin"); };
  // The folders are written out by hand here, so a change to `candidate_paths` needs the same
  // change in this text.
  a.not_found_hint = std::string("devin (searched PATH, the login shell's PATH, ~/.local/bin, /opt/homebrew/bin, and "
                                 "/usr/local/bin; install with `curl -fsSL ") +
                     TESSARIN_DEVIN_INSTALL_URL +
                     " | bash` or `brew install --cask devin-cli`, then `devin auth login`; set DEVIN_EXECUTABLE to "
                     "override)";
  a.builtin_models = {model("swe-1-7-medium", "SWE-1.7 Medium", "Devin's default coding model"),
                      model("claude-fable-5-1-high", "Claude Fable 5.1 High", "Anthropic's frontier model through Devin"),
                      model("adaptive", "Adaptive", "Devin picks the model per request")};
  a.devin_reasoning = true;
  return a;
}

AcpAgent grok_agent() {
  using R = ReasoningLevel;
  AcpAgent a;
  a.kind = HarnessKind::Grok;
  a.display_name = "Grok";
  a.command_name = "grok";
  a.executable_env = "GROK_EXECUTABLE";
  a.args = {"--no-auto-update", "agent", "--no-leader", "stdio"};
  a.candidate_paths = [](const env::Environment& env) {
    return home_then_system(env, {".local/bin", ".grok/bin", ".npm-global/bin"}, "grok");
  };
  a.not_found_hint = std::string("grok (searched PATH, the login shell's PATH, ~/.local/bin, ~/.grok/bin, "
                                 "~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun "
                                 "install dirs; install with `curl -fsSL ") +
                     TESSARIN_GROK_INSTALL_URL +
                     " | bash` or `npm install -g @xai-official/grok`; set GROK_EXECUTABLE to override)";
  a.builtin_models = {model("grok-4.5", "Grok 4.5", "xAI's coding model \xe2\x80\x94 500k context", {R::Low, R::Medium, R::High})};
  // The adapter reports this list as the agent's levels; the built-in model above carries its own
  // copy.
  a.reasoning_levels = {R::Low, R::Medium, R::High};
  a.prompt_stall = 30s;
  a.stall_text =
      "The agent process is likely wedged \xe2\x80\x94 a stale shared leader process or a hung startup check; tessarin "
      "launches it with --no-leader and --no-auto-update to avoid both.";
  a.npm_package = "@xai-official/grok@1.0.5";
  // Belongs to exactly the package version above; raising one without the other makes the install
  // fail.
  a.npm_integrity = "sha512-kk5hez+Oz5CvWonDGkMNmL483CWRIGRF2ki8jQzpIXH56P0fhCgaX9lrr0IUoFCKh/rYAm5vfCPgQsdIIYLu8Q==";
  a.prompt_markers = true;
  return a;
}

AcpAgent hermes_agent() {
  AcpAgent a;
  a.kind = HarnessKind::Hermes;
  a.display_name = "Hermes";
  a.command_name = "hermes";
  a.executable_env = "HERMES_EXECUTABLE";
  a.args = {"acp"};
  a.candidate_paths = hermes_search_candidates;
  a.not_found_hint = std::string("hermes (searched PATH, the login shell's PATH, ~/.local/bin, ~/.hermes/bin, "
                                 "/opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; install "
                                 "with `curl -fsSL ") +
                     TESSARIN_HERMES_INSTALL_URL +
                     " | bash`, then `cd ~/.hermes/hermes-agent && uv pip install -e '.[acp]'` for the ACP server; set "
                     "HERMES_EXECUTABLE to override)";
  a.builtin_models = hermes_builtin_models();
  // Makes the adapter report turn-boundary steering instead of step-boundary.
  a.waits_for_turn_end = true;
  return a;
}

std::vector<std::filesystem::path> antigravity_skill_dirs(const env::Environment& env) {
  auto home = antigravity_paths::gemini_home(env);
  // Without a Gemini home there are no folders to offer; otherwise both are returned whether or
  // not they exist.
  if (!home) return {};
  return {*home / "config/skills", *home / "antigravity-cli/skills"};
}

AcpAgent antigravity_agent() {
  using R = ReasoningLevel;
  AcpAgent a;
  a.kind = HarnessKind::Antigravity;
  a.display_name = "Antigravity";
  a.command_name = "agy_acp_server";
  a.executable_env = "ANTIGRAVITY_ACP_EXECUTABLE";
  a.args = {"--uid="};
  a.not_found_hint = "Install Antigravity to enable, or set ANTIGRAVITY_ACP_EXECUTABLE to its ACP server";
  // Levels are set per model because they differ: the Pro model has no Medium. The agent-wide list
  // stays empty.
  a.builtin_models = {model("gemini-3.7-flash", "Gemini 3.7 Flash", std::nullopt, {R::Low, R::Medium, R::High}),
                      model("gemini-3.1-pro", "Gemini 3.1 Pro", std::nullopt, {R::Low, R::High})};
  a.skill_dirs = antigravity_skill_dirs;
  a.pinned_server = antigravity_pinned_archive();
  a.earlier_servers = {antigravity_previous_archive()};
  a.default_auth_method = "oauth-personal";
  a.waits_for_turn_end = true;
  a.fold_effort_variants = true;
  // Replaces the default of 10 seconds.
  a.discovery_timeout = 90s;
  return a;
}

std::optional<AcpAgent> agent_for(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Devin: return devin_agent();
    case HarnessKind::Grok: return grok_agent();
    case HarnessKind::Hermes: return hermes_agent();
    case HarnessKind::Antigravity: return antigravity_agent();
    // Kinds that are not ACP agents end here; a new agent needs a case above to be found.
    default: return std::nullopt;
  }
}

std::optional<std::filesystem::path> installed_pinned_server(const AcpAgent& agent, const env::Environment& env) {
  if (!agent.pinned_server) return std::nullopt;
  if (agent.kind == HarnessKind::Antigravity) {
    auto newest = newest_installed_server(installed_servers(pinned_table(agent), env));
    if (!newest) return std::nullopt;
    return newest->path;
  }
  // Without a digest there is nothing to hold the marker against, so no installation counts. The
  // Antigravity branch above returns before this test.
  if (agent.pinned_server->sha512.empty()) return std::nullopt;
  const auto& pinned = *agent.pinned_server;
  return archive_install::has_marker(pinned.name, pinned.version, pinned.file, pinned.sha512, env);
}

HarnessResult<AcpCommand> resolve_command(const AcpAgent& agent, const env::Environment& env,
                                          executable::ExecutableCache& cache) {
  const auto& args = agent.args;
  if (agent.executable) return existing(*agent.executable, args);
  // A variable set to a missing file is an error, not a reason to search on, so the user never
  // gets a different program than the one named. An empty value counts as unset.
  if (!agent.executable_env.empty())
    if (auto value = env.non_empty(agent.executable_env)) return existing(std::filesystem::path(*value), args);
  auto candidates = agent.candidate_paths ? agent.candidate_paths(env) : std::vector<std::filesystem::path>{};
  if (auto found = npm_tools::find_executable(agent.command_name, candidates, env, cache)) return AcpCommand{DirectCommand{*found, args}};
  if (agent.kind == HarnessKind::Antigravity) {
    // Tried only after the bare command name was not found, in this order.
    for (const char* server : {"agy_acp_server.par", "agy_acp_server.exe"})
      if (auto found = npm_tools::find_executable(server, candidates, env, cache)) return AcpCommand{DirectCommand{*found, args}};
  }
  if (agent.npm_package) {
    auto package = adapter_install::split_package_spec(*agent.npm_package);
    // The npm route is taken only if it can work: the program is already installed, or npm is
    // there to install it. On a machine with neither, Grok falls through to its hint.
    if (adapter_install::installed_bin(package, agent.command_name, env) || npm_tools::find_npm(env))
      return AcpCommand{NpmAdapterCommand{args, package, agent.command_name, agent.npm_integrity}};
  }
  // Comes last, so a server found on the machine wins over the pinned installation.
  if (auto server = installed_pinned_server(agent, env)) return AcpCommand{InstalledServerCommand{*server, args}};
  return harness_fail(HarnessError::binary_not_found(agent.not_found_hint));
}

}  // namespace tessarin::harness::acp
