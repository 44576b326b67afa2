/*
 * Checks an app action before it is carried out and answers with either nothing or a text that
 * tells the caller what to correct. The action's name picks the branch, and each branch checks
 * only the fields its action uses. Element indexes are read by one shared function, where "absent"
 * is a success and only a malformed value is an error.
 */
#include "engine/computer_use/app_actions.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/computer_use/key_chord.hpp"

namespace tessarin::engine::computer_use {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

Checked<void> read_target(const api::AppActionRequest& r, std::string_view kind) {
  auto n = read_element_index(r.element_index);
  if (!n) return refuse(std::move(n.error()));
  const bool point = r.x.has_value() && r.y.has_value();
  // Exactly one way of aiming is accepted. Index 3 alone or x and y together pass; index 3 with x,
  // or x alone, is refused. `*n` tests presence, so element 0 counts as given.
  if ((*n && !r.x && !r.y) || (!*n && point)) return {};
  return refuse(fmt::format(
      "a `{}` needs either `element_index` or both `x` and `y` (pixels of the app's latest image)", kind));
}

}  // namespace

Checked<std::optional<std::uint64_t>> read_element_index(const std::optional<json::Value>& value) {
  if (!value) return std::optional<std::uint64_t>{};
  const auto& v = *value;
  // Strings are accepted as well: " 7 " and "+7" both give 7, while "-7", "7.0" and an empty
  // string are refused.
  if (v.kind() == json::Kind::UInt) return std::optional<std::uint64_t>(v.as_uint());
  if (v.is_string()) {
    auto digits = text::trim(v.as_string());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The digits can still overflow: 18446744073709551616 is one above the 64-bit range, so
      // from_chars reports an error and it is refused.
      if (ec == std::errc{} && end == digits.data() + digits.size()) return std::optional<std::uint64_t>(n);
    }
  }
  return refuse(fmt::format("`element_index` is an element number, not {}", json::write(v)));
}

Checked<void> check_app_action(const api::AppActionRequest& r) {
  const auto kind = text::ascii_lower(text::trim(r.action));
  if (kind == "click" || kind == "scroll") {
    if (auto t = read_target(r, kind); !t) return t;
    if (kind == "click") {
      if (r.button) {
        // Case is ignored but spaces are not trimmed, unlike in the action's name.
        const auto b = text::ascii_lower(*r.button);
        if (b != "left" && b != "right" && b != "middle")
          return refuse(fmt::format("`button` is left, right or middle, not `{}`", b));
      }
      const auto clicks = r.clicks.value_or(1);
      if (clicks != 1 && clicks != 2) return refuse("`clicks` is 1 (single) or 2 (double)");
      return {};
    }
    // A missing direction becomes an empty string, which fails the same test as a wrong one.
    const auto d = r.direction ? text::ascii_lower(*r.direction) : std::string();
    if (d != "up" && d != "down" && d != "left" && d != "right")
      return refuse("a `scroll` needs `direction`: up, down, left or right");
    const auto amount = r.amount.value_or(1);
    if (amount < 1 || amount > 20) return refuse("`amount` is 1 to 20 pages");
    return {};
  }
  if (kind == "set_value" || kind == "perform_secondary_action") {
    auto n = read_element_index(r.element_index);
    if (!n) return refuse(std::move(n.error()));
    // The reader accepts an absent index, so it has to be refused separately here.
    if (!*n) return refuse(fmt::format("`{}` needs `element_index`", kind));
    if (kind == "set_value") {
      // A null, an array or an object does not count as a value.
      const bool usable = r.value && (r.value->is_string() || r.value->is_bool() || r.value->is_number());
      if (!usable) return refuse("`set_value` needs `value`");
      return {};
    }
    if (!r.secondary_action || text::trim(*r.secondary_action).empty())
      return refuse("`perform_secondary_action` needs `action`, one the element lists");
    return {};
  }
  if (kind == "type_text") {
    if (!r.text || r.text->empty()) return refuse("`type_text` needs non-empty `text`");
    if (text::char_count(*r.text) > 2000) return refuse("`text` is limited to 2000 characters per call");
    return {};
  }
  if (kind == "press_key") {
    if (!r.key) return refuse("`press_key` needs `key`");
    // Parsed only to validate it; the chord is dropped and a parse error becomes the refusal.
    if (auto chord = parse_key_chord(*r.key); !chord) return refuse(std::move(chord.error()));
    return {};
  }
  return refuse(fmt::format(
      "Unknown app action `{}`. Use click, perform_secondary_action, set_value, type_text, press_key or scroll.", kind));
}

}  // namespace tessarin::engine::computer_use
