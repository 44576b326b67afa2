/*
 * Turns a value into the short phrase an error message quotes. describe picks the wording by kind
 * and hands strings and floats to their own helpers, while arrays and objects give a fixed word
 * whatever they hold. Strings are walked one code point at a time: decode moves the index forward,
 * then describe_string copies or escapes what was read.
 */
#include "base/json/describe.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json/text.hpp"

namespace tessarin::json {
namespace {

// Characters that are not shown as they are: controls, and the invisible
// format and separator characters that would make a message misleading.
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x61c || c == 0x180e) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c == 0xfeff || (c >= 0xfff0 && c <= 0xfffb)) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  return false;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as U+FFFD.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // Checked before any later byte is read, so a sequence cut off by the end of the text is not
  // read past it. Stepping one byte keeps the caller's loop moving.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b >> 6) != 2) {
      ++i;
      return 0xfffd;
    }
    // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xe9.
    c = (c << 6) | (b & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

std::string describe_string(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode(text, i);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (unprintable(c)) out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
    else if (c == 0xfffd && (i - start) == 1) out.append("\xef\xbf\xbd");
    else out.append(text.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

std::string describe_float(double value) {
  // NaN and the infinities have no JSON number form, so they are named here before append_double
  // is reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_double(out, value);
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", value.as_uint());
    case Kind::Int: return fmt::format("integer `{}`", value.as_int());
    case Kind::Float: return "floating point `" + describe_float(value.as_float()) + "`";
    case Kind::String: return "string " + describe_string(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

}  // namespace tessarin::json
