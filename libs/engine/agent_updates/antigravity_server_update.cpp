/*
 * Recognises the engine's own server install by its path and deletes the version folders that the
 * pinned version supersedes. The clean-up takes each subfolder's name as its version and scans
 * /proc for users of the folder before removing the tree. Failures travel as error codes: a
 * listing error ends the loop, while a failed removal is logged and the next folder is tried.
 */
#include "engine/agent_updates/antigravity_server_update.hpp"

#include <string>

#include "base/fs/read_file.hpp"
#include "base/log/log.hpp"
#include "engine/agent_updates/antigravity_probe.hpp"
#include "engine/agent_updates/version_text.hpp"
#include "harness/acp/agents.hpp"
#include "harness/install/adapter_install.hpp"

namespace tessarin::engine::agent_updates {

namespace {

constexpr std::string_view log_target = "tessarin_engine::harness_updates";

std::optional<std::filesystem::path> servers_folder(const env::Environment& env) {
  auto adapters = harness::adapter_install::adapters_dir(env);
  if (!adapters) return std::nullopt;
  return *adapters / harness::acp::antigravity_pinned_archive().name;
}

// Whether a running process runs from `folder` or holds it open as its
// working folder: its executable, its command line or its cwd lies inside.
bool in_use(const std::filesystem::path& folder) {
  // The closing slash keeps the folder "1.2" from matching a path inside "1.2.1".
  const std::string prefix = folder.string() + "/";
  // A process may end while the listing runs: the error-code forms keep
  // that from throwing, and its files then read as errors.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; names such as "self" or "meminfo" are
    // passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    for (const char* link : {"exe", "cwd"}) {
      const auto target = std::filesystem::read_symlink(entry.path() / link, link_ec);
      // The slash added to the target lets a working folder equal to `folder` itself match the
      // prefix.
      if (!link_ec && (target.string() + "/").starts_with(prefix)) return true;
    }
    const auto cmdline = fs::read_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    // Arguments in `cmdline` are separated by NUL bytes and each is tested. This finds a program
    // run by an interpreter, where the "exe" link names the interpreter and the server's path
    // appears only as an argument.
    for (std::string_view rest = *cmdline; !rest.empty();) {
      const auto end = rest.find('\0');
      if (rest.substr(0, end).starts_with(prefix)) return true;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return false;
}

}  // namespace

bool is_engine_antigravity_server(const std::filesystem::path& executable, const env::Environment& env,
                                  const harness::acp::AcpAgent& agent) {
  // Empty when there is no finished install, which makes the answer false. The comparison is
  // purely textual: "/a/./b" equals "/a/b", but symbolic links are not resolved.
  const auto installed = harness::acp::installed_pinned_server(agent, env);
  return installed && installed->lexically_normal() == executable.lexically_normal();
}

void remove_superseded_antigravity_servers(const env::Environment& env) {
  const auto folder = servers_folder(env);
  if (!folder) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const auto version = entry.path().filename().string();
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || version.starts_with(".")) continue;
    // The pinned version is the first argument, so the pinned folder itself is kept, as is a newer
    // one.
    if (!version_is_newer(antigravity_pinned_version, version)) continue;
    if (in_use(entry.path())) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    if (removed)
      LOG_WARN(log_target, "could not remove a superseded Antigravity server", {"version", version},
               {"error", removed.message()});
  }
}

}  // namespace tessarin::engine::agent_updates
