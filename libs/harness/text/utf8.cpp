/*
 * Walks UTF-8 one sequence at a time and copes with arbitrary bytes. valid_length judges the
 * sequence at one position; decode_lossy and next_code_point both build on it but step over bad
 * input differently, and trimming and cutting by count move with next_code_point. Functions that
 * return a view hand back a slice of the caller's bytes, so those bytes must outlive it.
 */
#include "harness/text/utf8.hpp"

namespace tessarin::harness::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `pos`, or 0 with `bad_end` set to the end
// of the maximal invalid subpart.
std::size_t valid_length(std::string_view s, std::size_t pos, std::size_t& bad_end) noexcept {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to reject overlong
  // forms, ED lowers the upper one to keep out surrogates, and F4 does so to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad_end = pos + 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= s.size()) {
      bad_end = pos + k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[pos + k]);
    bool ok = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) {
      // The offending byte stays outside the bad part and is examined again: E2 82 41 becomes one
      // U+FFFD followed by "A".
      bad_end = pos + k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad_end = 0;
    auto len = valid_length(bytes, pos, bad_end);
    if (len == 0) {
      out += replacement;
      pos = bad_end;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  std::size_t bad_end = 0;
  auto len = valid_length(s, pos, bad_end);
  if (len == 0) {
    // Unlike decode_lossy, this steps one byte, so a truncated E2 82 reads as two U+FFFD.
    ++pos;
    return 0xFFFD;
  }
  auto b = static_cast<unsigned char>(s[pos]);
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return c;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  // `end` moves only past characters that are not white space, so inner spaces survive: "a b "
  // ends at 3. All-white input leaves an empty view.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < s.size()) {
    if (!is_white_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(start, end - start);
}

std::string_view first_chars(std::string_view s, std::size_t count) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) next_code_point(s, pos);
  return s.substr(0, pos);
}

// A `pos` beyond the end yields s.size().
std::size_t next_char_boundary(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos < s.size() ? pos : s.size();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tessarin::harness::text
