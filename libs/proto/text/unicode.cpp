/*
 * Walks UTF-8 text one code point at a time and classifies each with ICU's property tables. trim,
 * split_white_space and find_white_space advance by the size that code_point_at returns, so they
 * cut between code points. The views they return point into the caller's text and must not outlive
 * it. upper_first goes through UTF-16, the form ICU's string case mapping works on.
 */
#include "proto/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace tessarin::proto::text {

// U8_NEXT reads a byte before it looks at the length, hence the need for pos to be inside the
// text. It moves past at least one byte even on bad input, which is what lets the callers' loops
// end.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

// Decodes directly because code_point_at turns an error into U+FFFD, a character that valid text
// may contain as well. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic leaves out ordinary digits, so the number categories are tested separately.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = code_point_at(text, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.size;
  }
  // Scans forward and moves end only past characters that aren't white space, so inner gaps
  // survive: " a b " gives begin 1 and end 4, that is "a b". Text of white space alone leaves end
  // at begin and gives an empty view.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto cp = code_point_at(text, pos);
    pos += cp.size;
    if (!is_white_space(cp.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Start of the piece being read, or npos between pieces; this is what keeps a run of white space
  // from producing empty pieces.
  std::size_t piece = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = code_point_at(text, pos);
    if (is_white_space(cp.value)) {
      if (piece != std::string_view::npos) pieces.push_back(text.substr(piece, pos - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = pos;
    }
    pos += cp.size;
  }
  // A piece that reaches the end of the text has no white space after it to close it.
  if (piece != std::string_view::npos) pieces.push_back(text.substr(piece));
  return pieces;
}

std::size_t find_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = code_point_at(text, pos);
    if (is_white_space(cp.value)) return pos;
    pos += cp.size;
  }
  return std::string_view::npos;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  const auto first = code_point_at(text, 0);
  UChar in[2];
  int32_t in_length = 0;
  UBool error = false;
  U16_APPEND(in, in_length, 2, static_cast<UChar32>(first.value), error);
  // Full upper-case mappings expand to at most three code points.
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so the result doesn't depend on the device's
  // language. One character can become several: "ß" turns into "SS".
  const int32_t upper_length = u_strToUpper(upper, 16, in, in_length, "", &status);
  std::string out;
  if (error || U_FAILURE(status)) {
    out.append(text.substr(0, first.size));
  } else {
    for (int32_t i = 0; i < upper_length;) {
      UChar32 c;
      U16_NEXT(upper, i, upper_length, c);
      char buffer[4];
      int32_t n = 0;
      UBool bad = false;
      U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, c, bad);
      if (!bad) out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  out.append(text.substr(first.size));
  return out;
}

}  // namespace tessarin::proto::text
