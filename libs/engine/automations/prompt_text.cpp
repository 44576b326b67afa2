#include "engine/automations/prompt_text.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::automations {
namespace {

constexpr std::size_t excerpt_chars = 200;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool good_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

std::string replace_formatted_pairs(std::string_view text) {
  std::string out(text);
  replace_all(out, "</automation-event", "</ automation-event");
  replace_all(out, "<automation-event", "< automation-event");
  return out;
}

std::string one_line_excerpt(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::CodePoint cp = text::code_point_at(text, pos);
    if (text::is_control(cp.value)) spaced += ' ';
    else spaced.append(text.substr(pos, cp.size));
    pos += cp.size;
  }
  std::string joined;
  for (std::string_view piece : text::split_white_space(spaced)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  joined = replace_formatted_pairs(joined);
  if (text::char_count(joined) > excerpt_chars)
    joined = std::string(text::first_chars(joined, excerpt_chars)) + std::string(ellipsis);
  return joined;
}

const std::string* PromptVars::find(std::string_view name) const {
  const auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

std::string expand_template(std::string_view text, const PromptVars& vars) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    const std::string_view name = text::trim(text.substr(open + 2, close - open - 2));
    if (good_name(name)) {
      if (const std::string* value = vars.find(name)) out += *value;
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t cut = text::previous_char_boundary(text, max_bytes);
  return std::string(text.substr(0, cut)) + std::string(ellipsis);
}

}  // namespace tessarin::engine::automations
