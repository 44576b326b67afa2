/*
 * Maps upload ids and file names to stored names made of ASCII letters, digits, hyphens, dots and
 * underscores, and takes pending references apart. A stored path is computed again from the id and
 * file name whenever a reference is resolved, so a change to the mapping would cut existing files
 * off from their references.
 */
#include "engine/uploads/upload_names.hpp"

#include <array>
#include <utility>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::uploads {

namespace {

bool safe_ascii(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The path's last component; empty for "", "/", "." or one ending in "..".
std::string_view last_component(std::string_view path) {
  // Each round strips trailing slashes and then a final dot component: "a/b/./" becomes "a/b/."
  // and then "a/b/", which gives "b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return {};
    if (last != ".") return last;
    path.remove_suffix(1);
    if (path.empty()) return {};
  }
}

}  // namespace

std::string sanitize_upload_name(std::string_view path_text) {
  const auto last = last_component(path_text);
  std::string out;
  out.reserve(last.size());
  for (std::size_t at = 0; at < last.size();) {
    auto cp = text::code_point_at(last, at);
    // One underscore stands for a whole code point, not for each of its bytes: "é.png" becomes
    // "_.png".
    out.push_back(safe_ascii(cp.value) ? static_cast<char>(cp.value) : '_');
    at += cp.size;
  }
  // The cut is made at the front so that the extension survives; the text is ASCII by now, so no
  // character is split.
  if (out.size() > safe_name_limit) out.erase(0, out.size() - safe_name_limit);
  if (out.empty()) return "upload";
  return out;
}

std::string stored_upload_name(std::string_view upload_id, std::string_view file_name) {
  // Each half is cleaned by itself, so neither can bring in a slash: id "0123456789" with "a
  // b.png" gives "01234567-a_b.png".
  return sanitize_upload_name(text::first_chars(upload_id, 8)) + "-" + sanitize_upload_name(file_name);
}

std::filesystem::path pending_upload_path(const std::filesystem::path& folder, std::string_view upload_id,
                                          std::string_view file_name) {
  return folder / stored_upload_name(upload_id, file_name);
}

bool is_pending_ref(std::string_view text) noexcept {
  return text.size() >= pending_prefix.size() && text.starts_with(pending_prefix);
}

std::optional<PendingRef> parse_pending_ref(std::string_view reference) noexcept {
  if (!is_pending_ref(reference)) return std::nullopt;
  auto rest = reference.substr(pending_prefix.size());
  auto slash = rest.find('/');
  // The first slash ends the id, and both sides must hold something. The file name may contain
  // more slashes; the stored name keeps only its last component.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  // Both parts are views into the reference, whose text must outlive them.
  return PendingRef{rest.substr(0, slash), rest.substr(slash + 1)};
}

bool is_valid_upload_id(std::string_view upload_id) noexcept {
  // The length is limited to 64 bytes, and the loop below also refuses dots, so "." and ".." are
  // never valid ids.
  if (upload_id.empty() || upload_id.size() > 64) return false;
  for (char c : upload_id)
    if (!safe_ascii(static_cast<unsigned char>(c)) || c == '.') return false;
  return true;
}

std::optional<std::string> image_mime_for_extension(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"heic", "image/heic"},
  }};
  auto ext = path.extension().string();
  // Fewer than two characters means no extension or a lone dot, as in "name.".
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  auto lower = text::ascii_lower(std::string_view(ext).substr(1));
  // The type follows from the extension alone, in any letter case; the file is not opened.
  for (const auto& [e, type] : types)
    if (e == lower) return std::string(type);
  return std::nullopt;
}

std::optional<std::string> file_name_lossy(const std::filesystem::path& path) {
  auto name = path.filename().string();
  // A path that ends in a slash has an empty file name and gives nothing.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::decode_lossy(name);
}

std::string attachment_name_or_default(std::optional<std::string> name) {
  return name ? std::move(*name) : std::string("attachment");
}

}  // namespace tessarin::engine::uploads
