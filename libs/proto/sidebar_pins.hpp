// Ordering keys of pinned sessions in the sidebar. Pins sort by plain byte
// comparison of their keys; a new key between two neighbours is made without
// touching any other row, and a tie-break suffix (the writer's next clock
// stamp) keeps keys made at the same moment on two devices apart.
//
// A key is 1 to 8192 lowercase hexadecimal digits and never ends in "0", so
// there is always room before it.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::proto::sidebar_pins {

inline constexpr std::size_t max_key_length = 8192;
inline constexpr std::size_t tie_break_length = 149;

inline constexpr std::string_view invalid_bounds_text = "Invalid pin ordering bounds";
inline constexpr std::string_view too_long_text = "Pin ordering key is too long";

bool is_valid_key(std::string_view key);

// A valid key with lower < key < upper (a missing bound is open). Fails with
// "Invalid pin ordering bounds" for an invalid key, lower not before upper, or
// a tie-break that is not 1 to 149 non-NUL ASCII bytes; with "Pin ordering
// key is too long" when no key of at most 8192 digits fits.
Result<std::string> key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                                std::string_view tie_break);

}  // namespace tessarin::proto::sidebar_pins
