/*
 * Counts and locates code points in UTF-8 by looking at the bytes in place. count_valid checks
 * every sequence as it counts; count and byte_offset check nothing and take each byte that is not
 * a continuation byte (10xxxxxx) for the start of a code point, so their results are only
 * meaningful for valid text.
 */
#include "crdt/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessarin::crdt::utf8 {

std::optional<std::size_t> count_valid(std::string_view s) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, 32 and then eight bytes at a time: streamed prose is
    // mostly ASCII.
    while (i + 32 <= s.size()) {
      std::uint64_t a, b, c, d;
      std::memcpy(&a, s.data() + i, 8);
      std::memcpy(&b, s.data() + i + 8, 8);
      std::memcpy(&c, s.data() + i + 16, 8);
      std::memcpy(&d, s.data() + i + 24, 8);
      // A high bit anywhere in the 32 bytes ends the run without advancing, and the narrower steps
      // below close in on the byte that has it.
      if ((a | b | c | d) & 0x8080808080808080ULL) break;
      i += 32;
      n += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
      n += 8;
    }
    if (i >= s.size()) break;
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      ++n;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    // Comes before the continuation bytes are read, so a sequence cut off by the end of the view
    // is refused, not read past.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

std::size_t count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t index) noexcept {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) {
      // Only lead bytes use up the index: in "aéb", index 2 passes the bytes at 0 and 1, skips the
      // continuation byte at 2 and returns 3.
      if (index == 0) return i;
      --index;
    }
  }
  return i;
}

}  // namespace tessarin::crdt::utf8
