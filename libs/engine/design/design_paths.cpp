/*
 * Works on path text alone, without touching the file system: it normalises a path, tells whether
 * it lies in `designs/`, and derives a MIME type and from that a size limit. The `designs/` test
 * expects the normalised form, so normalising comes first; `./designs/a.html` would fail it as
 * typed.
 */
#include "engine/design/design_paths.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::design {

constexpr std::size_t mib = 1024 * 1024;

// Splits at both kinds of slash and drops empty and `.` pieces: `designs\.\pages//home.html` gives
// `designs/pages/home.html`. `..` is refused, not folded, even where it would stay inside. The
// colon test catches `C:\designs\a.html`, which does not start with a slash.
DesignResult<NormalizedPath> normalize_path(std::string_view raw) {
  const auto input = text::trim(raw);
  if (input.empty()) return invalid("A design path is required");
  if (input.find('\0') != std::string_view::npos) return invalid("The path contains a NUL byte");
  if (input.front() == '/' || input.front() == '\\')
    return invalid(fmt::format("{} is absolute; use a path relative to the checkout, like designs/home.html", input));
  NormalizedPath out;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto end = input.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = input.size();
    auto piece = input.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return invalid(fmt::format("{} leaves the checkout; `..` is not allowed", input));
    if (piece.find(':') != std::string_view::npos)
      return invalid(fmt::format("{} is not a checkout-relative path", input));
    out.names.emplace_back(piece);
  }
  // Reached by input such as `./`, which is not blank but names nothing.
  if (out.names.empty()) return invalid("A design path is required");
  for (const auto& name : out.names) {
    if (!out.rel.empty()) out.rel += '/';
    out.rel += name;
  }
  return out;
}

// `designs/` has 8 characters, so 9 is the shortest path naming something in it. A dot at the
// start of any piece refuses the path, as in `designs/.cache/a.png`.
bool is_design_path(std::string_view rel) {
  if (rel.size() < 9 || !rel.starts_with("designs/")) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto piece = rel.substr(start, end - start);
    if (!piece.empty() && piece.front() == '.') return false;
    start = end + 1;
  }
  return true;
}

DesignError outside_designs(std::string_view rel) {
  return error::Invalid{fmt::format(
      "{} is outside designs/; the Design view only loads files under designs/ (and none whose name starts with a dot)",
      rel)};
}

std::string_view mime_for(std::string_view file_name) {
  // Keep the array size equal to the rows: a spare one would be an empty pair, matching a name
  // that ends in a dot and returning an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> table{{
      {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"htm", "text/html"},    {"html", "text/html"},
      {"css", "text/css"},         {"json", "application/json"}, {"txt", "text/plain"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},  {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},     {"ico", "image/x-icon"}, {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"woff", "font/woff"},      {"woff2", "font/woff2"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  }};
  // Folders go first, so the dot in `designs/v1.2/readme` is not taken for an extension.
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = file_name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "application/octet-stream";
  const auto lower = text::ascii_lower(ext);
  for (const auto& [e, mime] : table)
    if (e == lower) return mime;
  return "application/octet-stream";
}

std::size_t asset_limit(std::string_view mime) {
  for (std::string_view media : {"image/", "video/", "audio/", "font/"})
    if (mime.starts_with(media)) return 25 * mib;
  return 5 * mib;
}

// Counts characters, not bytes, and the ellipsis comes on top of `n`: `abcdef` cut to 4 gives five
// characters.
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (text::char_count(text) <= n) return std::string(text);
  std::string out(text::first_chars(text, n));
  out += "\u2026";
  return out;
}

}  // namespace tessarin::engine::design
