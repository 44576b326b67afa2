// Where the newest release of an agent program is learned: the npm
// registry, GitHub releases, or the program's own update check. Each probe
// gives a `LatestOutcome` or an error text the check records.
//
// Coroutines on the caller's executor; requests go through the update
// service's HTTP client (user agent "tessarin/<version>", 20 s per whole
// request), commands through `run_agent_command` (20 s).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/runtime/clock.hpp"
#include "base/version.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::chrono::seconds probe_limit{20};
inline constexpr std::string_view probe_user_agent = "tessarin/" TESSARIN_VERSION;

namespace outcome {
struct Version {
  std::string version;
};
struct UpdateAvailable {};
struct UpToDate {};
struct Unknown {};
}  // namespace outcome
using LatestOutcome = std::variant<outcome::Version, outcome::UpdateAvailable, outcome::UpToDate, outcome::Unknown>;

// The hosts the probes ask: settings that default to the public services.
struct ProbeHosts {
  std::string npm_registry = "https://registry.npmjs.org";
  std::string github_api = "https://api.github.com";
  std::string homebrew_api = "https://formulae.brew.sh";
  // Release downloads are trusted only under this site.
  std::string github_web = "https://github.com";
  // Where the ACP agent registry's entries are read.
  std::string acp_registry = "https://raw.githubusercontent.com";
  // The only host an Antigravity server archive is accepted from; none
  // accepts none.
  std::optional<std::string> antigravity_download_host;
  // TESSARIN_AGENT_NPM_REGISTRY, TESSARIN_AGENT_GITHUB_API,
  // TESSARIN_AGENT_HOMEBREW_API, TESSARIN_AGENT_GITHUB_WEB,
  // TESSARIN_AGENT_ACP_REGISTRY, TESSARIN_AGENT_ANTIGRAVITY_DOWNLOAD_HOST
  // where set.
  static ProbeHosts from(const env::Environment& env);
};

struct ProbeContext {
  http::Client* client = nullptr;
  ProbeHosts hosts;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
};

using TextOutcome = std::expected<std::string, std::string>;

std::string without_trailing_slash(std::string url);

// The body of a GET with the probes' user agent and limit, or "{failure}: …".
rt::Awaitable<TextOutcome> probe_get(const ProbeContext& context, std::string url, std::string failure);

rt::Awaitable<TextOutcome> probe_npm_latest(const ProbeContext& context, std::string package, std::string dist_tag);
rt::Awaitable<TextOutcome> probe_github_latest(const ProbeContext& context, std::string repository,
                                               std::string tag_prefix);

// "stable" or "latest" from a line "Auto-update channel: …".
std::optional<std::string> parse_claude_doctor_channel(std::string_view output);
// The Homebrew folder's channel, else `claude doctor`'s.
rt::Awaitable<std::optional<std::string>> read_claude_channel(const ProbeContext& context,
                                                              std::filesystem::path executable);
rt::Awaitable<std::expected<LatestOutcome, std::string>> hermes_update_verdict(const ProbeContext& context,
                                                                               std::filesystem::path executable);
// The last version token of the program's update check.
rt::Awaitable<TextOutcome> grok_latest_version(const ProbeContext& context, std::filesystem::path executable,
                                               std::vector<std::string> args);

}  // namespace tessarin::engine::agent_updates
