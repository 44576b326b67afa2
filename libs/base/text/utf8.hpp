// Walking UTF-8 text: code points, validity, lossy repair and cuts that stay
// on character boundaries. The one decoder of the engine; every module that
// looks at characters goes through it.
//
// Pure functions, safe from any thread. Invalid input is never refused: a
// maximal invalid subsequence (the longest start of a well-formed sequence,
// or one stray byte) reads as one U+FFFD, the rule decoders share, so any
// byte string can be walked and repairs agree with what walkers saw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::text {

inline constexpr char32_t replacement_character = 0xFFFD;

struct CodePoint {
  char32_t value;    // U+FFFD for an invalid subsequence
  std::size_t size;  // bytes it took in the text (at least 1)
};

// The code point starting at byte `pos` (< text.size()).
CodePoint code_point_at(std::string_view text, std::size_t pos) noexcept;

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or values past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` with every maximal invalid subsequence replaced by U+FFFD; valid
// input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp`, which must be at most U+10FFFF (callers
// that read code points from outside check that first).
void append_utf8(std::string& out, char32_t cp);

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

// Cuts and counts by first bytes, without decoding: a character starts at
// every byte that is not a continuation byte (10xxxxxx). On valid UTF-8 they
// agree with code_point_at; in other text a stray continuation byte belongs
// to the character before it (or, at the very start, to the first one).

// The smallest byte offset at or after `pos` that is not inside a sequence
// (not a continuation byte), at most `text.size()`.
std::size_t next_char_boundary(std::string_view text, std::size_t pos) noexcept;
// The largest byte offset at or before `pos` that is not inside a sequence,
// 0 when there is none; `pos` at or past the end gives `text.size()`.
std::size_t previous_char_boundary(std::string_view text, std::size_t pos) noexcept;
// The number of characters: the bytes that are not continuation bytes.
std::size_t char_count(std::string_view text) noexcept;
// The last `count` characters of `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t count) noexcept;

}  // namespace tessarin::text
