/*
 * Replaces the token at each fixed marker in one left-to-right pass. Every round finds the nearest
 * marker, copies the text before the token, writes the replacement and goes on behind the token:
 * "Bearer abc, sk-1" becomes "Bearer [REDACTED], [REDACTED]".
 */
#include <array>

#include "harness/masking/redact.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness {

namespace {

struct Marker {
  std::string_view text;
  // Whether the marker is the start of the token itself (a vendor key
  // prefix) rather than the word in front of it.
  bool part_of_token;
};

// OpenAI secret keys, GitHub classic personal access tokens, Slack tokens.
constexpr std::array<Marker, 6> markers = {{{"bearer ", false},
                                             {"basic ", false},
                                             {"sk-", true},
                                             {"ghp_", true},
                                             {"xox", true},
                                             {"api_key=", false}}};

bool ends_token(char32_t c) {
  return text::is_white_space(c) || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' ||
         c == '<' || c == '>';
}

}  // namespace

std::string scrub_tokens(std::string_view input) {
  // Lowering ASCII letters keeps the length, so offsets found in this copy are valid in the input.
  auto lowered = text::ascii_lower(input);
  std::string_view lower = lowered;
  std::string out;
  std::size_t cur = 0;
  for (;;) {
    std::size_t best = std::string_view::npos;
    const Marker* marker = nullptr;
    for (const auto& m : markers) {
      auto at = lower.find(m.text, cur);
      // An absent marker yields npos, which is never below best, so the pointer stays null when
      // none is left.
      if (at < best) {
        best = at;
        marker = &m;
      }
    }
    if (marker == nullptr) {
      out.append(input.substr(cur));
      return out;
    }
    std::size_t marker_end = best + marker->text.size();
    std::size_t start = marker->part_of_token ? best : marker_end;
    // Skips white space and quotes before the token, so key="abc" style values are reached; they
    // are copied out unchanged.
    while (start < input.size()) {
      const auto cp = text::code_point_at(input, start);
      if (!(text::is_white_space(cp.value) || cp.value == '\'' || cp.value == '"')) break;
      start += cp.size;
    }
    std::size_t end = start;
    while (end < input.size()) {
      const auto cp = text::code_point_at(input, end);
      if (ends_token(cp.value)) break;
      end += cp.size;
    }
    out.append(input.substr(cur, start - cur));
    out += "[REDACTED]";
    // Never falls behind the marker, so each round advances even when no token follows it.
    cur = std::max(end, marker_end);
  }
}

}  // namespace tessarin::harness
