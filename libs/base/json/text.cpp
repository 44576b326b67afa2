#include "base/json/text.hpp"

#include "base/json/sink.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessarin::json {
namespace {

// Lays out shortest digits the same way for both widths. `sci` is the output
// of std::to_chars in scientific form: [-]d[.ddd]e(+|-)xx.
void layout_shortest(std::string& out, std::string_view sci) {
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  char digits[32];
  int n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int kk = exponent + 1;  // where the decimal point falls after the first digit
  const int k = kk - n;         // power of ten of the last digit
  std::string_view d(digits, static_cast<std::size_t>(n));
  if (k >= 0 && kk <= 16) {
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

constexpr char hex_digits[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte at or after `from` that needs an escape, or the end. Text
// in replies is mostly long runs without one (diffs, comments, messages),
// so sixteen bytes are looked at a time.
std::size_t next_escape(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    // min(v, 0x1f) == v exactly for the bytes at most 0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (const int hits = _mm_movemask_epi8(_mm_or_si128(control, special)))
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; from < text.size(); ++from)
    if (needs_escape(static_cast<unsigned char>(text[from]))) return from;
  return text.size();
}

}  // namespace

void append_double(std::string& out, double value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_shortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void append_float(std::string& out, float value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_shortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void append_quoted(std::string& out, std::string_view text) {
  // A large text (an image in Base64) is given its room at once, with some
  // to spare for what follows, instead of growing into twice its size.
  if (text.size() >= 64 * 1024) out.reserve(out.size() + text.size() + text.size() / 16 + 64);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, run)) {
    out.append(text.data() + run, i - run);
    run = i + 1;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string write(const Value& value, Format format) {
  std::string out;
  append_value(out, value, format);
  return out;
}

void append_value(std::string& out, const Value& value, Format format) {
  TextSink sink(out, format);
  sink.value(value);
}

}  // namespace tessarin::json
