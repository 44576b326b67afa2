#include "rpc/text.hpp"

#include <cstdint>
#include <optional>

namespace tessarin::rpc {

namespace {

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at the start of `s`: the code point
// and its length, or nullopt when the bytes are not valid UTF-8.
struct Decoded {
  char32_t code;
  std::size_t length;
};
std::optional<Decoded> decode_one(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t len;
  char32_t code;
  char32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) len = 2, code = lead & 0x1f, min = 0x80;
  else if (lead >= 0xe0 && lead <= 0xef) len = 3, code = lead & 0x0f, min = 0x800;
  else if (lead >= 0xf0 && lead <= 0xf4) len = 4, code = lead & 0x07, min = 0x10000;
  else return std::nullopt;
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    code = (code << 6) | (b(i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  return Decoded{code, len};
}

// The length of the valid sequence of 1 to 4 bytes that ends `s`, if any.
std::optional<Decoded> decode_last(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    auto d = decode_one(s.substr(s.size() - len));
    if (d && d->length == len) return d;
  }
  return std::nullopt;
}

// Length of the longest prefix of an ill-formed sequence that a decoder
// replaces with one U+FFFD (the "maximal subpart" rule).
std::size_t invalid_run(std::string_view s) noexcept {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) len = 2;
  else if (lead == 0xe0) len = 3, lo = 0xa0;
  else if (lead == 0xed) len = 3, hi = 0x9f;
  else if (lead >= 0xe1 && lead <= 0xef) len = 3;
  else if (lead == 0xf0) len = 4, lo = 0x90;
  else if (lead == 0xf4) len = 4, hi = 0x8f;
  else if (lead >= 0xf1 && lead <= 0xf3) len = 4;
  else return 1;
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const std::uint8_t c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c & 0xc0) != 0x80) break;
  }
  return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  while (auto d = decode_one(s)) {
    if (!is_unicode_space(d->code)) break;
    s.remove_prefix(d->length);
  }
  while (auto d = decode_last(s)) {
    if (!is_unicode_space(d->code)) break;
    s.remove_suffix(d->length);
  }
  return s;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (auto d = decode_one(s)) {
      out.append(s.substr(0, d->length));
      s.remove_prefix(d->length);
    } else {
      out.append("\xef\xbf\xbd");
      s.remove_prefix(invalid_run(s));
    }
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace tessarin::rpc
