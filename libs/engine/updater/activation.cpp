/*
 * Points an install root's current link at a staged version, and tells from cgroup text whether a
 * process belongs to the user service. The two parts share no state: activation works on the paths
 * it is given, and the service check is a pure parser with a thin wrapper that feeds it this
 * process's own text.
 */
#include "engine/updater/activation.hpp"

#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/fs/symlink_swap.hpp"
#include "engine/updater/staging.hpp"

namespace tessarin::engine::updater {

Result<void> activate_release(const std::filesystem::path& root, std::string_view version, long pid) {
  const auto dest = root / std::string(version);
  std::error_code ec;
  (void)std::filesystem::symlink_status(dest / program_name, ec);
  // Checked before the link is touched, so a version directory without its program leaves current
  // as it was.
  if (ec) return fail(fmt::format("{} is not a staged install", dest.string()));
  // The temporary link sits in the same directory as current because a rename cannot cross file
  // systems.
  auto swapped = fs::swap_symlink(root / "current", dest, root / fmt::format(".current-{}", pid));
  if (!swapped) {
    const bool made = swapped.error().step == fs::SymlinkSwapError::Step::swap;
    return fail(std::move(swapped.error().error).context(made ? "swapping current symlink" : "creating current symlink"));
  }
  return {};
}

bool in_tessarin_service(std::string_view cgroup) {
  while (!cgroup.empty()) {
    auto end = cgroup.find('\n');
    auto line = cgroup.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto colon = line.rfind(':');
    // The path follows the last colon: "0::/app.slice/tessarin.service" gives
    // "/app.slice/tessarin.service". Its pieces are compared whole, here the empty one before the
    // first slash, then "app.slice", then the match, so "my-tessarin.service" does not count.
    auto path = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!path.empty()) {
      auto slash = path.find('/');
      if (path.substr(0, slash) == "tessarin.service") return true;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (end == std::string_view::npos) break;
    cgroup.remove_prefix(end + 1);
  }
  return false;
}

bool runs_in_tessarin_service() {
  auto text = fs::read_file("/proc/self/cgroup");
  return text && in_tessarin_service(*text);
}

}  // namespace tessarin::engine::updater
