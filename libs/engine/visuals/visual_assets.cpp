/*
 * Turns a map of names and base64 text into decoded assets, stopping at the first one that breaks
 * a rule. The count is checked before any decoding, then each asset passes the name, duplicate,
 * base64 and size checks in that order. Nothing is returned in part.
 */
#include "engine/visuals/visual_assets.hpp"

#include <fmt/format.h>

#include <set>

#include "base/bytes/base64.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::visuals {
namespace {

}  // namespace

bool is_plain_asset_name(std::string_view name) {
  // Refusing a leading "." rules out ".", ".." and hidden files at once.
  if (name.empty() || name.size() > max_asset_name_bytes || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::vector<VisualAsset>, std::string> decode_visual_assets(
    const std::map<std::string, std::string>& assets) {
  if (assets.size() > max_assets) return std::unexpected(fmt::format("a visual takes at most {} assets", max_assets));
  std::vector<VisualAsset> decoded;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& [name, text] : assets) {
    if (!is_plain_asset_name(name)) return std::unexpected(fmt::format("asset name '{}' must be a plain file name", name));
    // "Logo.png" and "logo.png" both fold to "logo.png"; a file system that ignores case would
    // store them as one file.
    if (!seen.insert(text::ascii_lower(name)).second) {
      return std::unexpected(fmt::format("asset names must differ by more than case ('{}')", name));
    }
    auto bytes = bytes::base64_decode(text);
    if (!bytes) return std::unexpected(fmt::format("asset '{}' is not base64: {}", name, "invalid base64 text"));
    total += bytes->size();
    // Sizes count decoded bytes. Two assets of 6 MB each pass the limit of 8, but the second
    // brings the total to 12, over 10, and is refused.
    if (bytes->size() > max_asset_bytes || total > max_assets_total_bytes) {
      return std::unexpected(fmt::format("asset '{}' is too large ({} MB each, {} MB together)", name,
                                         max_asset_bytes / (1024 * 1024), max_assets_total_bytes / (1024 * 1024)));
    }
    decoded.push_back({name, std::move(*bytes)});
  }
  return decoded;
}

}  // namespace tessarin::engine::visuals
