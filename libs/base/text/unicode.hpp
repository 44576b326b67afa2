// Character classes, trimming and case on UTF-8 text, backed by ICU so the
// tables follow the Unicode standard.
//
// Pure functions, safe from any thread. Text is walked with code_point_at
// (base/text/utf8.hpp): an invalid subsequence is U+FFFD, which is neither
// white space nor alphanumeric, so trimming stops at it.
//
// The one home of trimming and case; modules do not write their own. Which
// set a caller trims (Unicode's or ASCII's) and which case mapping it uses
// (ASCII only or Unicode's full one) is part of what it does, so code that
// moves keeps its choice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// Letters (the Alphabetic property) and numbers (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;
// Shown as itself in a quoted text: not a control, format, private-use,
// surrogate or unassigned code point, not a line or paragraph separator,
// not a space other than U+0020, and not a combining mark (Grapheme_Extend),
// which would attach to the quote before it.
bool is_shown_quoted(char32_t c) noexcept;
// `text` between double quotes as a debugging print shows it: \" and \\,
// \t, \r, \n and \0, \u{hex} for every other character that is not shown
// quoted, and U+FFFD for invalid UTF-8.
std::string debug_quoted(std::string_view text);
// Space, \t, \n, \v, \f and \r: the C locale's isspace.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Code points below 32 and from 127 to 159.
constexpr bool is_control(char32_t c) noexcept { return c < 32 || (c >= 127 && c <= 159); }

// `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text) noexcept;
// `text` without ASCII white space (space, \t, \n, \v, \f, \r: the C locale's
// isspace) at both ends; other bytes, U+00A0 and the like, are kept.
std::string_view trim_ascii(std::string_view text) noexcept;
// `text` without any of the bytes of `set` at both ends: for a format that
// names its own blanks (HTTP's space and tab, a list's " \t\r\n").
std::string_view trim_any_of(std::string_view text, std::string_view set) noexcept;

// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// The byte offset of the first Unicode white-space character, or npos.
std::size_t find_white_space(std::string_view text) noexcept;

// The first code point in upper case by the full (possibly multi-character)
// mapping, followed by the rest unchanged.
std::string upper_first(std::string_view text);
// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Byte-wise equality with ASCII letters compared without case (the C
// locale's tolower); other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept;
// The text in lower case by Unicode's full mapping (a final capital sigma
// becomes the final small sigma); invalid UTF-8 is replaced first.
std::string lower_full(std::string_view text);

}  // namespace tessarin::text
