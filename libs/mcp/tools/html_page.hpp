// Turning the page an agent hands to show_html or html_preview into one
// self-contained document: the page file (inside the working folder) or the
// inline markup, the images inlined as data: URLs in place of their
// `asset:` references, a doctype when missing, no element that would load
// from the network, at most 4 MiB throughout.
//
// Blocking (it reads files): run it on the blocking pool. No state; writes
// nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <system_error>

#include "base/json/record.hpp"

namespace tessarin::mcp::html {

inline constexpr std::size_t page_limit = 4 * 1024 * 1024;
inline constexpr std::size_t max_assets = 16;

struct PageSource {
  std::optional<std::string> html;
  std::optional<std::string> path;
  std::map<std::string, std::string> assets;
};

// The prepared page, or the message the agent reads.
std::expected<std::string, std::string> prepare_page(const PageSource& source, const std::filesystem::path& folder);

// A path an agent gave, inside its working folder: joined to the folder
// (an absolute path stands alone), links, "." and ".." resolved, and
// refused (`Outside`) unless the result lies in the folder, whole
// components compared. A path starting with two slashes is outside
// untouched. Blocking.
enum class Inside : std::uint8_t { Outside };
std::expected<std::filesystem::path, std::variant<Inside, std::error_code>> resolve_inside(
    const std::filesystem::path& folder, std::string_view path);
// The text of an asset whose path is outside the working folder.
std::string asset_outside_message(std::string_view name, std::string_view path);

// The MIME type of an image by its bytes: PNG, JPEG, GIF, WebP or SVG (an
// SVG root in the SVG namespace, parsed without entities); none otherwise.
std::optional<std::string_view> detect_image_type(std::string_view bytes);

bool is_remote_url(std::string_view value);
std::optional<std::string_view> srcset_remote_url(std::string_view value);

}  // namespace tessarin::mcp::html
