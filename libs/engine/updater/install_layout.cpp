#include "engine/updater/install_layout.hpp"

#include <mutex>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::updater {

namespace {

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
  auto plist = fs::read_file(bundle / "Contents" / "Info.plist");
  if (!plist || !text::is_valid_utf8(*plist)) return std::nullopt;
  std::string_view rest(*plist);
  constexpr std::string_view key = "<key>CFBundleShortVersionString</key>";
  auto at = rest.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
    rest.remove_prefix(1);
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(rest.substr(0, end)));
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
    if (!exe) return;
    auto home = env.raw("HOME");
    layout = decide_install_layout(*exe, home ? std::optional<std::filesystem::path>(*home) : std::nullopt);
  });
  return layout;
}

std::optional<std::string> installed_version(const InstallLayout& layout) {
  if (auto* m = std::get_if<ManagedInstall>(&layout)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(m->root / "current", ec);
    if (ec) return std::nullopt;
    auto name = target.filename().empty() ? target.parent_path().filename() : target.filename();
    auto text = name.string();
    if (text.empty() || !text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  if (auto* b = std::get_if<AppBundle>(&layout)) return bundle_version(b->bundle);
  return std::nullopt;
}

}  // namespace tessarin::engine::updater
