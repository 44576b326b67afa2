// The prompt vocabulary: one-line excerpts of outside text, the template
// variables and their "{{name}}" expansion, and byte-bounded cuts.
//
// Pure functions and plain values, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessarin::engine::automations {

// Breaks every opening and closing "automation-event" tag with a blank, so
// event text cannot close the prompt's data block or open another.
std::string replace_formatted_pairs(std::string_view text);

// Control characters become spaces, white space runs become one space, the
// event-block tags are defused, and more than 200 characters are cut with
// "…" after them.
std::string one_line_excerpt(std::string_view text);

// Name to value; every value is stored as its one-line excerpt.
class PromptVars {
public:
  void set(std::string_view name, std::string_view value) { vars_[std::string(name)] = one_line_excerpt(value); }
  const std::string* find(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& all() const noexcept { return vars_; }

private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// "{{ name }}" (letters, digits, ".", "_", "-") becomes the value, or nothing
// for an unset name; anything else stays as written. Values are not expanded
// again.
std::string expand_template(std::string_view text, const PromptVars& vars);

// At most `max_bytes`, cut at a character boundary with "…" appended.
std::string cut_text(std::string_view text, std::size_t max_bytes);

}  // namespace tessarin::engine::automations
