/*
 * Classifies the running executable by comparing its path with the managed root, then with each
 * ancestor bundle, and keeps the first answer for the process.
 */
#include "engine/graph/install_layout.hpp"

#include <mutex>

namespace tessarin::engine::graph {

namespace {

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // The end test comes first: a path shorter than the folder has no component left to read.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::os(ec.value()));
  return p;
}

InstallLayout decide_install_layout(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& home) {
  if (home) {
    auto root = *home / ".tessarin" / "app";
    if (lies_under(exe, root)) return ManagedInstall{root};
  }
  // Upwards, so the innermost matching bundle wins; the root check ends the loop, since the parent
  // of `/` is `/` again.
  for (auto a = exe.parent_path(); !a.empty() && a != a.root_path(); a = a.parent_path()) {
    if (a.extension() == ".app" && lies_under(exe, a / "Contents" / "MacOS")) return AppBundle{a};
  }
  return std::monostate{};
}

InstallLayout install_layout(const env::Environment& env) {
  static std::once_flag once;
  static InstallLayout layout;
  std::call_once(once, [&] {
    auto exe = current_exe();
    // A plain return still completes the once_flag, so a failed lookup leaves monostate for good.
    if (!exe) return;
    auto home = env.raw("HOME");
    layout = decide_install_layout(*exe, home ? std::optional<std::filesystem::path>(*home) : std::nullopt);
  });
  return layout;
}

}  // namespace tessarin::engine::graph
