/*
 * Finds which pinned server builds are really on disk and picks the newest. The pinned table comes
 * first, the folder scan filters it by version, marker digest and server file, and the version
 * comparison chooses among what is left. Each step takes the result of the one before and keeps no
 * state.
 */
#include "harness/acp/installed_servers.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/install/adapter_install.hpp"
#include "harness/install/archive_install.hpp"

namespace tessarin::harness::acp {

// The current build goes first, if there is one; the scan takes the install name from the first
// entry.
std::vector<PinnedServerArchive> pinned_table(const AcpAgent& agent) {
  std::vector<PinnedServerArchive> out;
  if (agent.pinned_server) out.push_back(*agent.pinned_server);
  out.insert(out.end(), agent.earlier_servers.begin(), agent.earlier_servers.end());
  return out;
}

std::vector<InstalledServer> installed_servers(const std::vector<PinnedServerArchive>& pinned,
                                               const env::Environment& env) {
  std::vector<InstalledServer> out;
  if (pinned.empty()) return out;
  const auto& name = pinned.front().name;
  auto adapters = adapter_install::adapters_dir(env);
  if (!adapters) return out;
  std::error_code ec;
  // The error code form makes a folder that doesn't exist yet an empty result instead of an
  // exception.
  std::filesystem::directory_iterator listing(*adapters / name, ec);
  if (ec) return out;
  for (const auto& entry : listing) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec)) continue;
    const auto folder = entry.path().filename().string();
    if (!text::is_valid_utf8(folder)) continue;
    auto marker = tessarin::fs::read_file(entry.path() / adapter_install::marker_name);
    if (!marker) continue;
    const auto digest = std::string(text::trim(*marker));
    auto version = SemVer::parse(folder);
    if (!version) continue;
    // A build without a pinned digest matches no marker, an empty one included.
    auto match = std::find_if(pinned.begin(), pinned.end(), [&](const PinnedServerArchive& archive) {
      // The folder name is compared as text, so it must spell the pinned version exactly; parsing
      // it as a version isn't enough.
      return archive.version == folder && !archive.sha512.empty() && archive.sha512 == digest;
    });
    if (match == pinned.end()) continue;
    // Uses the matched build's own file name, since builds may differ in it.
    auto path = archive_install::has_marker(name, folder, match->file, digest, env);
    if (!path) continue;
    out.push_back(InstalledServer{std::move(*version), std::move(*path)});
  }
  return out;
}

// Compares versions and not names, so 1.10.0 beats 1.9.0. Gives no value for an empty list.
std::optional<InstalledServer> newest_installed_server(const std::vector<InstalledServer>& servers) {
  std::optional<InstalledServer> newest;
  for (const auto& server : servers)
    if (!newest || server.version >= newest->version) newest = server;
  return newest;
}

bool is_installed_server_path(const std::filesystem::path& path, const AcpAgent& agent, const env::Environment& env) {
  auto newest = newest_installed_server(installed_servers(pinned_table(agent), env));
  if (!newest) return false;
  if (newest->path.native() == path.native()) return true;
  // Comparing by component lets "/a//b" equal "/a/b". Links and ".." are not resolved, and the end
  // iterators make paths of different length unequal.
  return std::equal(newest->path.begin(), newest->path.end(), path.begin(), path.end());
}

std::string server_path_prefix(const std::filesystem::path& path) {
  std::string text = path.string();
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  // The final slash keeps "/opt/srv" from also matching "/opt/srv2" when used as a prefix.
  return text + "/";
}

}  // namespace tessarin::harness::acp
