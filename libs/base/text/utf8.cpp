/*
 * Decodes, checks, repairs and cuts UTF-8 text. code_point_at, is_valid_utf8 and decode_lossy rely
 * on ICU's U8_NEXT, so they agree on where a bad sequence ends. The boundary and counting
 * functions look only at whether a byte is a continuation byte, while first_chars decodes its way
 * forwards. Cuts are returned as views into the caller's text.
 */
#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace tessarin::text {

namespace {

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

// The cast matters where char is signed; the top two bits are 10 in a continuation byte.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// ICU's U8_NEXT steps over a maximal invalid subsequence and reports it as a
// negative value.
CodePoint code_point_at(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  // U8_NEXT has moved i past what it read, so the difference is the size. The bytes E2 82 followed
  // by "A" give U+FFFD with size 2, and the next read starts at "A".
  return {c < 0 ? replacement_character : static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    // Runs of ASCII are passed over 16 bytes at a time.
    while (length - i >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, s + i + 8, 8);
      // One set high bit in either word means a non-ASCII byte somewhere in the block; byte order
      // doesn't matter to this test.
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    // The block loop may have ended exactly at the end, where s[i] would read past the text.
    if (i >= length) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// `run` marks the first byte not yet copied. For "ab", FF, "cd", the bad byte at 2 flushes "ab",
// adds U+FFFD and sets run to 3; the final append adds "cd", giving 7 bytes.
std::string decode_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole; only a bad sequence is replaced.
  std::int32_t run = 0;
  for (std::int32_t i = 0; i < length;) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= length) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= length) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(bytes.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(start - run)));
      out += replacement_bytes;
      run = i;
    }
  }
  out.append(bytes.substr(static_cast<std::size_t>(run)));
  return out;
}

// The lead byte carries the top bits and each continuation byte the next six. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += code_point_at(text, pos).size;
  return text.substr(0, pos);
}

std::size_t next_char_boundary(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos < text.size() ? pos : text.size();
}

std::size_t previous_char_boundary(std::string_view text, std::size_t pos) noexcept {
  // Returns before text[pos] is read, since pos may lie past the end.
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

std::string_view last_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t at = text.size();
  // Passing at - 1 lands inside the preceding character, then backs up to its first byte. For "a"
  // followed by U+20AC, at goes from 4 to 1 and the last character is the three bytes from there.
  for (std::size_t n = 0; n < count && at > 0; ++n) at = previous_char_boundary(text, at - 1);
  return text.substr(at);
}

}  // namespace tessarin::text
