/*
 * Converts script values to display text and setting names to enum values. display_text sends
 * numbers through number_text, so a number looks the same wherever either is used. The name
 * parsers match exact, case-sensitive spellings and answer an unknown name with a message listing
 * accepted ones, while weight_from_number maps any number to a weight and cannot fail.
 */
#include "visuals/text/text_values.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/text/utf8.hpp"

namespace tessarin::visuals {

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The range test guards the cast below, which is defined only for values that fit a long long.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    if (value == 0) return "0";
    // Exact below 1e15, and much cheaper than formatting a double.
    return fmt::format("{}", static_cast<long long>(value));
  }
  // 2.5 becomes "2.5000" and then "2.5". The loop stops at the point, so zeros of the whole part
  // survive: 1e15 keeps its fifteen zeros.
  std::string text = fmt::format("{:.4f}", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string display_text(lua_State* state, int index) {
  switch (lua_type(state, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return {};
    case LUA_TBOOLEAN:
      return lua_toboolean(state, index) ? "true" : "false";
    case LUA_TNUMBER:
      return number_text(lua_tonumber(state, index));
    case LUA_TSTRING: {
      std::size_t size = 0;
      // The length is passed along because a Lua string may contain zero bytes, where a plain C
      // string would end early.
      const char* bytes = lua_tolstring(state, index, &size);
      return text::decode_lossy(std::string_view(bytes, size));
    }
    case LUA_TLIGHTUSERDATA:
      return "userdata";
    default:
      return lua_typename(state, lua_type(state, index));
  }
}

std::expected<TextSize, std::string> parse_text_size(std::string_view name) {
  if (name == "xs") return TextSize::Xs;
  if (name == "sm") return TextSize::Sm;
  if (name == "body" || name == "md" || name == "base") return TextSize::Body;
  if (name == "lg") return TextSize::Lg;
  if (name == "xl") return TextSize::Xl;
  if (name == "2xl") return TextSize::Xxl;
  return std::unexpected(
      fmt::format("unknown text size '{}': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)", name));
}

std::expected<FontWeight, std::string> parse_weight_name(std::string_view name) {
  if (name == "regular" || name == "normal") return FontWeight::Regular;
  if (name == "medium") return FontWeight::Medium;
  if (name == "semibold") return FontWeight::Semibold;
  if (name == "bold") return FontWeight::Bold;
  return std::unexpected(fmt::format("unknown weight '{}': use 400-700 or regular, medium, semibold, bold", name));
}

FontWeight weight_from_number(double weight) {
  // Cut toward zero, NaN as 0, saturating at the 64-bit range.
  std::int64_t whole = 0;
  // NaN compares false with both bounds and would reach the cast, which is undefined for it, as it
  // is for values outside the 64-bit range.
  if (std::isnan(weight)) {
    whole = 0;
  } else if (weight >= 9.2e18) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (weight <= -9.2e18) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(weight);
  }
  // The limits lie midway between the hundreds, after the cut: 449.9 becomes 449 and is Regular,
  // 450 is Medium, and 650 or more is Bold.
  if (whole < 450) return FontWeight::Regular;
  if (whole < 550) return FontWeight::Medium;
  if (whole < 650) return FontWeight::Semibold;
  return FontWeight::Bold;
}

std::expected<Alignment, std::string> parse_alignment(std::string_view name) {
  if (name == "start" || name == "left" || name == "top") return Alignment::Start;
  if (name == "center" || name == "middle") return Alignment::Center;
  if (name == "end" || name == "right" || name == "bottom") return Alignment::End;
  return std::unexpected(fmt::format("unknown alignment '{}': use start, center, or end", name));
}

}  // namespace tessarin::visuals
