/*
 * Finds which version an install points at, without running the program. A managed install is
 * answered from the name its current link holds, an app bundle from a text search of its property
 * list. Nothing is cached, so each call reads the disk again.
 */
#include "engine/updater/install_layout.hpp"

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::updater {

namespace {

// Searches the file as plain text instead of parsing it, so only the XML form can match, and
// entities in the value are not decoded.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
  auto plist = fs::read_file(bundle / "Contents" / "Info.plist");
  if (!plist || !text::is_valid_utf8(*plist)) return std::nullopt;
  std::string_view rest(*plist);
  constexpr std::string_view key = "<key>CFBundleShortVersionString</key>";
  auto at = rest.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + key.size());
  // Only white space may stand between the key and its string element; anything else there, even
  // an XML comment, gives none.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
    rest.remove_prefix(1);
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(rest.substr(0, end)));
}

}  // namespace

std::optional<std::string> installed_version(const InstallLayout& layout) {
  if (auto* m = std::get_if<ManagedInstall>(&layout)) {
    std::error_code ec;
    // Reads the link's own text, so the target need not exist; if current is a real directory this
    // fails and gives none.
    auto target = std::filesystem::read_symlink(m->root / "current", ec);
    if (ec) return std::nullopt;
    // A target ending in a slash has an empty filename: "releases/0.5.0/" has the parent path
    // "releases/0.5.0", whose filename is "0.5.0".
    auto name = target.filename().empty() ? target.parent_path().filename() : target.filename();
    auto text = name.string();
    if (text.empty() || !text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  if (auto* b = std::get_if<AppBundle>(&layout)) return bundle_version(b->bundle);
  return std::nullopt;
}

}  // namespace tessarin::engine::updater
