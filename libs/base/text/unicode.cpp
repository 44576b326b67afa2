/*
 * Classifies, trims, splits, quotes and changes the case of UTF-8 text by walking it with
 * code_point_at and asking ICU about the code points found. A walk advances by the size of the
 * character just read, which is at least 1, so it ends on any input. Trimming and splitting return
 * views into the caller's text, which must outlive them; quoting and case changes build new
 * strings. The ASCII helpers and trim_any_of compare bytes without decoding.
 */
#include "base/text/unicode.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/text/utf8.hpp"

namespace tessarin::text {

bool is_white_space(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_shown_quoted(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  // U+0020 is itself a space separator, so it must be accepted before the switch below refuses
  // that category.
  if (c == U' ') return true;
  // Grapheme_Extend is a property that cuts across general categories, so the switch alone would
  // let combining marks through.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    switch (cp.value) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        // Must come before is_shown_quoted, which accepts U+FFFD: copying the source bytes there
        // would put invalid UTF-8 into the result.
        if (cp.value == replacement_character) out += "\xEF\xBF\xBD";  // also for invalid bytes
        else if (is_shown_quoted(cp.value)) out.append(text.substr(pos, cp.size));
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
    }
    pos += cp.size;
  }
  return out + "\"";
}

// Alphabetic alone leaves out digits and signs such as U+00BD (one half, category No), so the
// number categories are tested as well.
bool is_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = code_point_at(text, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.size;
  }
  // An ASCII byte is a whole character however the bytes before it read,
  // so an ASCII end is trimmed from the back; past a byte that is not
  // ASCII the rest is walked forwards, on the same boundaries as the start.
  std::size_t limit = text.size();
  // Stops at the first byte from the end that is not ASCII, because such a byte can't be
  // classified without knowing where its character starts.
  while (limit > begin && static_cast<unsigned char>(text[limit - 1]) < 0x80) {
    if (!is_white_space(static_cast<char32_t>(text[limit - 1]))) return text.substr(begin, limit - begin);
    --limit;
  }
  // `end` is the offset just past the last character that is not white space. For "a", U+00A0 and
  // a space (4 bytes), the loop above lowers limit to 3; this walk sets end to 1 at "a", leaves it
  // there over U+00A0, and the result is "a". Text that is all white space gives an empty view.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < limit;) {
    const auto cp = code_point_at(text, pos);
    pos += cp.size;
    if (!is_white_space(cp.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_any_of(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // A byte outside `set` was found, so find_last_not_of finds one too and the length is at least
  // 1. With "  ab " and a set of one space, first is 2, the last such byte is at 3, and 2 bytes
  // are kept.
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Start of the piece being read, or npos while between pieces; this is what keeps runs of white
  // space from producing empty pieces.
  std::size_t piece = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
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

std::size_t find_white_space(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    if (is_white_space(cp.value)) return pos;
    pos += cp.size;
  }
  return std::string_view::npos;
}

// Only the first code point goes through ICU, as UTF-16; the remaining bytes are appended
// untouched. U+00DF followed by "a" gives "SSa", so the result can be longer than the input. An
// invalid sequence at the start comes out as U+FFFD.
std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  const auto first = code_point_at(text, 0);
  // A code point above U+FFFF takes two UTF-16 units, a surrogate pair.
  UChar in[2];
  std::int32_t in_length = 0;
  UBool error = false;
  U16_APPEND(in, in_length, 2, static_cast<UChar32>(first.value), error);
  // Full upper-case mappings expand to at most three code points.
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_length = u_strToUpper(upper, 16, in, in_length, "", &status);
  std::string out;
  if (error || U_FAILURE(status)) {
    // If the mapping fails, the original bytes are kept, so the text comes back unchanged.
    out.append(text.substr(0, first.size));
  } else {
    for (std::int32_t i = 0; i < upper_length;) {
      UChar32 c;
      U16_NEXT(upper, i, upper_length, c);
      char buffer[4];
      std::int32_t n = 0;
      UBool bad = false;
      U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, c, bad);
      if (!bad) out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  out.append(text.substr(first.size));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Lowering ASCII letters keeps the length, so differing sizes can't match; the check also keeps
  // b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Takes the text from UTF-8 to UTF-16, lowers it there and converts back. The whole text goes
// through one call because the form of a final sigma depends on the letters around it. If an ICU
// step fails, the result is the repaired text with its case unchanged.
std::string lower_full(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return ascii_lower(text);
  // u_strFromUTF8 reports an error for ill-formed input, so bad sequences are replaced beforehand.
  const std::string valid = decode_lossy(text);
  // A UTF-8 byte yields at most one UTF-16 unit (four bytes give two), so the byte count is
  // enough, plus one for the terminator.
  std::vector<UChar> wide(valid.size() + 1);
  std::int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, valid.data(),
                static_cast<std::int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  // Full lower-case mappings at most triple the length.
  std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
  const std::int32_t lower_length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                                                 wide_length, "", &status);
  if (U_FAILURE(status)) return valid;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace tessarin::text
