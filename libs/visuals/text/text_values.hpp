// Text values of visual scripts: the one conversion of any script value to
// display text (text nodes, canvas text, labels and captured print lines) and
// the parsers of the three type settings (size, weight, alignment).
//
// Pure functions, safe from any thread; `display_text` reads one value of a
// Lua state and must run on that state's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct lua_State;

namespace tessarin::visuals {

// The transcript's type scale, smallest first.
enum class TextSize : std::uint8_t { Xs, Sm, Body, Lg, Xl, Xxl };
enum class FontWeight : std::uint8_t { Regular, Medium, Semibold, Bold };
// For a baseline: top, middle, bottom.
enum class Alignment : std::uint8_t { Start, Center, End };

// Whole numbers below 1e15 in magnitude as integers (negative zero as 0);
// others with four decimals and the trailing zeros and point removed.
std::string number_text(double value);

// nil: empty; booleans; numbers by number_text; strings with every invalid
// UTF-8 sequence as U+FFFD; other values their type name. Never fails.
std::string display_text(lua_State* state, int index);

std::expected<TextSize, std::string> parse_text_size(std::string_view name);
std::expected<FontWeight, std::string> parse_weight_name(std::string_view name);
FontWeight weight_from_number(double weight);
std::expected<Alignment, std::string> parse_alignment(std::string_view name);

}  // namespace tessarin::visuals
