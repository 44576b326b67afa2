// The pinned ACP servers installed under the adapters folder: a folder per
// version holding the unpacked archive and the install marker. A folder
// counts only when its name is a pinned version, its marker holds that
// version's digest and its server file exists; the newest such one is the
// server the agent runs.
//
// Reads the file system on every call and caches nothing; call it from the
// blocking pool. Every problem means "not installed" and is not reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/acp/agents.hpp"
#include "harness/discovery/semver.hpp"

namespace tessarin::harness::acp {

struct InstalledServer {
  SemVer version;
  std::filesystem::path path;  // the server file
};

// The agent's pinned server followed by its earlier builds.
std::vector<PinnedServerArchive> pinned_table(const AcpAgent& agent);

// The installed servers of `pinned` (all of one install name), in the order
// of the folder listing.
std::vector<InstalledServer> installed_servers(const std::vector<PinnedServerArchive>& pinned,
                                               const env::Environment& env);

// The greatest version; among equal ones the later entry.
std::optional<InstalledServer> newest_installed_server(const std::vector<InstalledServer>& servers);

// Whether `path` is the newest installed Antigravity server, as the same
// text or component by component.
bool is_installed_server_path(const std::filesystem::path& path, const AcpAgent& agent, const env::Environment& env);

// The path as a folder prefix: a leading "\\?\" dropped, "/" appended.
std::string server_path_prefix(const std::filesystem::path& path);

}  // namespace tessarin::harness::acp
