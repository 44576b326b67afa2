/*
 * Decides from bytes alone whether text can serve as a repository name, a page cursor or a URL
 * segment, and whether a message reports a diff too large. The name checks share one byte set and
 * the cursor checks another. Both take bytes as unsigned, so the bytes of a non-ASCII UTF-8
 * character fall outside either set.
 */
#include "engine/source_control/github_names.hpp"

#include <algorithm>
#include <array>

namespace tessarin::engine::source_control {

namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_byte(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }

bool is_name_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         std::all_of(part.begin(), part.end(), [](char c) { return is_name_byte(static_cast<unsigned char>(c)); });
}

}  // namespace

bool is_repository_name(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = text.substr(0, slash);
  auto name = text.substr(slash + 1);
  // The split is at the first slash, so "a/b/c" gives "a" and "b/c" and is refused for the second
  // slash, while "/b" fails on its empty owner.
  return name.find('/') == std::string_view::npos && is_name_part(owner) && is_name_part(name);
}

bool has_non_cursor_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return !(is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == ':');
  });
}

// The empty text needs its own test, since it holds no bad byte. 256 bytes pass and 257 do not.
bool is_page_cursor(std::string_view text) { return !text.empty() && text.size() <= 256 && !has_non_cursor_byte(text); }

std::optional<std::string> page_cursor_or_none(std::optional<std::string> text) {
  if (!text || !is_page_cursor(*text)) return std::nullopt;
  return text;
}

bool is_github_name_segments(std::span<const std::string_view> segments) {
  // Looser than is_name_part: all_of is true for an empty range, and "." and ".." pass as well.
  return std::all_of(segments.begin(), segments.end(), [](std::string_view segment) {
    return std::all_of(segment.begin(), segment.end(),
                       [](char c) { return is_name_byte(static_cast<unsigned char>(c)); });
  });
}

bool is_diff_too_large_message(std::string_view text) {
  constexpr std::array<std::string_view, 4> phrases = {"diff too large", "maximum number of files",
                                                       "maximum number of lines", "diff exceeded"};
  // A phrase may stand anywhere in the text: "error: diff exceeded the limit" matches, "Diff
  // exceeded" does not.
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

}  // namespace tessarin::engine::source_control
