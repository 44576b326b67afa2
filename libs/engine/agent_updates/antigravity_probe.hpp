// The Antigravity ACP server's newest release as the ACP agent registry
// lists it, and the version a server program reports (its build label).
// The registry's Linux archive address is kept only when it lies on the
// vendor's download host, so nothing else is ever offered for download.
//
// The probe is a coroutine on the caller's executor through the update
// service's HTTP client (20 s per whole request); the parsers are pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "engine/agent_updates/latest_probes.hpp"

namespace tessarin::engine::agent_updates {

// The server version the engine's own Antigravity installer pins: only a
// registry release of exactly this version is one the engine can apply.
inline constexpr std::string_view antigravity_pinned_version = "1.2.1";
inline constexpr std::string_view antigravity_registry_path =
    "/agentclientprotocol/registry/main/antigravity-acp/agent.json";

struct AntigravityRelease {
  std::string version;
  // The Linux x86-64 server archive, present only when it passed the checks.
  std::optional<std::string> archive;
  friend bool operator==(const AntigravityRelease&, const AntigravityRelease&) = default;
};

// major.minor.patch, optional pre-release and build, as semantic versioning
// writes them.
bool is_semantic_version(std::string_view text);

// The registry entry's release, or the error text the check records.
// `download_host` none: no archive address is accepted.
std::expected<AntigravityRelease, std::string> parse_antigravity_entry(std::string_view body,
                                                                       const std::optional<std::string>& download_host);

rt::Awaitable<std::expected<AntigravityRelease, std::string>> probe_antigravity_release(const ProbeContext& context);

// The first line "Build label: …", without its "agy_acp_server_" prefix;
// none without such a line.
std::optional<std::string> antigravity_version_from_output(std::string_view output);

}  // namespace tessarin::engine::agent_updates
