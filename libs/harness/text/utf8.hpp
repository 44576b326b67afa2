// UTF-8 helpers for text that comes from agent programs: lossy decoding,
// Unicode white space, and cuts that stay on character boundaries.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::harness::text {

// Decodes `bytes` as UTF-8, replacing every maximal invalid subsequence by
// U+FFFD. Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Reads the code point that starts at `pos` and advances `pos` past it. A
// byte that does not start a valid sequence is returned as U+FFFD and skipped
// alone, so any byte string can be walked.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;

// `s` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s) noexcept;

// The first `count` characters (Unicode scalar values) of `s`.
std::string_view first_chars(std::string_view s, std::size_t count) noexcept;

// The smallest character boundary at or after `pos` (at most `s.size()`).
std::size_t next_char_boundary(std::string_view s, std::size_t pos) noexcept;

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace tessarin::harness::text
