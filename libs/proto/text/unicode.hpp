// Unicode character classes and case mapping that the vocabulary needs on
// UTF-8 text (white space, letters and digits, upper case), backed by ICU so
// that the tables follow the Unicode standard.
//
// Pure functions, safe from any thread. Invalid UTF-8 is read as U+FFFD, one
// bad byte at a time, so no input is refused or skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto::text {

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes it took in the text
};

// The code point starting at byte `pos` (< text.size()).
CodePoint code_point_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Letters (the Alphabetic property) and numbers (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Code points below 32 and from 127 to 159.
constexpr bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text);
// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// The byte offset of the first Unicode white-space character, or npos.
std::size_t find_white_space(std::string_view text);

// The first code point in upper case by the full (possibly multi-character)
// mapping, followed by the rest unchanged.
std::string upper_first(std::string_view text);

}  // namespace tessarin::proto::text
