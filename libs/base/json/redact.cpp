#include "base/json/redact.hpp"

#include <array>

namespace tessarin::json {

namespace {

// The end of a quoted string that starts at `open` (a double quote), past
// its closing quote; backslash escapes are skipped. The text's end when the
// quote is never closed.
std::size_t end_of_quoted(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') return i + 1;
  }
  return text.size();
}

}  // namespace

std::string redact_values(std::string_view text) {
  static constexpr std::array<std::string_view, 4> ticked = {"integer `", "floating point `", "boolean `",
                                                             "unknown variant `"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (auto word : ticked) {
      if (!text.substr(i).starts_with(word)) continue;
      auto close = text.find('`', i + word.size());
      out.append(word.substr(0, word.size() - 2));
      i = close == std::string_view::npos ? text.size() : close + 1;
      replaced = true;
      break;
    }
    if (replaced) continue;
    if (text.substr(i).starts_with("string \"")) {
      out.append("string");
      i = end_of_quoted(text, i + 7);
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace tessarin::json
