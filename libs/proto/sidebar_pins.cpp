/*
 * Makes a sort key that falls between two neighbours by reading both as digit strings and copying
 * lower's digits until there is room for one in between. key_between checks the bounds and the
 * tie-break first, since the digit loop relies on valid, ordered keys, then adds the middle digit,
 * the padded tie-break from append_suffix and a closing 8. That last digit keeps the result from
 * ending in 0, so it can serve as a bound itself.
 */
#include "proto/sidebar_pins.hpp"

namespace tessarin::proto::sidebar_pins {

namespace {

constexpr std::string_view digits = "0123456789abcdef";

// Only meaningful for characters that is_valid_key has accepted; nothing is checked here.
int digit_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool tie_break_ok(std::string_view tie_break) {
  if (tie_break.empty() || tie_break.size() > tie_break_length) return false;
  for (unsigned char c : tie_break)
    if (c == 0 || c >= 128) return false;
  return true;
}

// The tie-break padded with NUL bytes to its full length, in hexadecimal.
void append_suffix(std::string& key, std::string_view tie_break) {
  for (std::size_t i = 0; i < tie_break_length; ++i) {
    const unsigned byte = i < tie_break.size() ? static_cast<unsigned char>(tie_break[i]) : 0;
    key += digits[byte >> 4];
    key += digits[byte & 15];
  }
}

}  // namespace

bool is_valid_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_length || key.back() == '0') return false;
  return key.find_first_not_of(digits) == std::string_view::npos;
}

Result<std::string> key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                                std::string_view tie_break) {
  if ((lower && !is_valid_key(*lower)) || (upper && !is_valid_key(*upper)) || (lower && upper && !(*lower < *upper)) ||
      !tie_break_ok(tie_break))
    return fail(std::string(invalid_bounds_text));

  std::string key;
  // With lower "4" and upper "5" there is no room at the first digit, so 4 is copied and upper is
  // dropped. The next digits read as 0 and 16, which gives "48" before the suffix.
  for (std::size_t i = 0;; ++i) {
    const int d = lower && i < lower->size() ? digit_value((*lower)[i]) : 0;
    // 16 stands for an open end, one above the highest digit. An upper that is still set can't run
    // out here: it doesn't end in 0 and lies above lower, so a differing digit comes first.
    const int u = upper && i < upper->size() ? digit_value((*upper)[i]) : 16;
    if (d + 1 < u) {
      // One middle digit, 298 suffix digits and the closing 8 make 300, so the gap must appear
      // within the first 7892 digits.
      if (key.size() + 1 + 2 * tie_break_length + 1 > max_key_length) return fail(std::string(too_long_text));
      key += digits[static_cast<std::size_t>((d + u) / 2)];
      append_suffix(key, tie_break);
      key += '8';
      return key;
    }
    if (key.size() + 1 > max_key_length) return fail(std::string(too_long_text));
    key += digits[static_cast<std::size_t>(d)];
    // Once the new key has a digit below upper's, every longer key stays below it.
    if (d != u) upper.reset();
  }
}

}  // namespace tessarin::proto::sidebar_pins
