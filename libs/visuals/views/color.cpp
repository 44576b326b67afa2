/*
 * Reads colors and draw styles from Lua values and turns theme tokens into names and back.
 * parse_theme_token is the common gate for names: read_color uses it for plain strings and for the
 * token and mix fields of a tagged table. read_material_color puts hex strings in front of
 * read_color, and resolve_style uses read_color for a shape's paints before applying alpha, width
 * and dash. Table fields are fetched through push_raw_field, and the first failure is returned as
 * a message.
 */
#include "visuals/views/color.hpp"

#include <array>

#include <fmt/format.h>

#include "visuals/text/text_values.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// The order must match the first values of ThemeToken::Kind: parsing casts a position here to a
// kind, and token_name uses the kind as a position. Reordering one side alone would silently swap
// colors.
constexpr std::array<std::string_view, 9> plain_names = {"text",    "muted",   "faint",  "accent", "on-accent",
                                                         "success", "warning", "danger", "border"};

// A string, or a number taken in its text form.
std::optional<std::string> text_value(lua_State* L, int index) {
  // The type is tested first, so a number is formatted by number_text and not by Lua's own
  // conversion. A token of 5 becomes "5" and then fails as an unknown color.
  if (lua_type(L, index) == LUA_TSTRING) return std::string(string_at(L, index));
  if (lua_type(L, index) == LUA_TNUMBER) return number_text(lua_tonumber(L, index));
  return std::nullopt;
}

// An optional number field of an options or color table, clamped to lo..hi.
std::expected<std::optional<double>, std::string> number_field(lua_State* L, int table, std::string_view name) {
  StackTop top(L);
  push_raw_field(L, table, name);
  if (lua_isnil(L, -1)) return std::nullopt;
  auto number = number_at(L, -1);
  if (!number) return std::unexpected(conversion_text("number", L, -1));
  return *number;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<ThemeToken, std::string> parse_theme_token(std::string_view name) {
  for (std::size_t i = 0; i < plain_names.size(); ++i) {
    if (name == plain_names[i]) return ThemeToken{static_cast<ThemeToken::Kind>(i), 0};
  }
  // The length test keeps out "chart10", and the digit range "chart7". The payload is zero-based:
  // "chart1" stores 0, and token_name adds the 1 back.
  if (name.size() == 6 && name.starts_with("chart") && name[5] >= '1' && name[5] <= '6') {
    return ThemeToken::chart(static_cast<std::uint32_t>(name[5] - '1'));
  }
  return std::unexpected(fmt::format(
      "unknown color '{}': colors are theme tokens (text, muted, faint, accent, on-accent, success, warning, danger, "
      "border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and opaque, light and dark",
      name));
}

std::string token_name(const ThemeToken& token) {
  switch (token.kind) {
    case ThemeToken::Kind::Chart:
      return fmt::format("chart{}", token.payload + 1);
    case ThemeToken::Kind::Rgb:
      // Padded to six digits, so a payload of 255 reads "#0000ff".
      return fmt::format("#{:06x}", token.payload);
    default:
      return std::string(plain_names[static_cast<std::size_t>(token.kind)]);
  }
}

std::expected<std::optional<Color>, std::string> read_color(lua_State* L, int index) {
  // Made absolute because the fields pushed below would shift what a negative index refers to.
  int absolute = index < 0 ? lua_gettop(L) + index + 1 : index;
  int type = lua_type(L, absolute);
  if (type == LUA_TNIL || type == LUA_TNONE) return std::nullopt;
  if (type == LUA_TSTRING) {
    auto token = parse_theme_token(string_at(L, absolute));
    if (!token) return std::unexpected(std::move(token.error()));
    return Color::of(*token);
  }
  // A table counts as a color by a true __color field; one that merely has a token field is
  // refused.
  bool tagged = false;
  if (type == LUA_TTABLE) {
    StackTop top(L);
    push_raw_field(L, absolute, "__color");
    tagged = lua_toboolean(L, -1) != 0;
  }
  if (!tagged) {
    return std::unexpected(
        fmt::format("a color is a theme token name or ui.color/ui.mix, not a {}", value_type_name(L, absolute)));
  }
  Color color;
  {
    StackTop top(L);
    push_raw_field(L, absolute, "token");
    auto name = text_value(L, -1);
    if (!name) return std::unexpected(conversion_text("string", L, -1));
    auto token = parse_theme_token(*name);
    if (!token) return std::unexpected(std::move(token.error()));
    color.token = *token;
  }
  {
    StackTop top(L);
    push_raw_field(L, absolute, "mix");
    if (!lua_isnil(L, -1)) {
      auto name = text_value(L, -1);
      if (!name) return std::unexpected(conversion_text("string", L, -1));
      auto mix = parse_theme_token(*name);
      if (!mix) return std::unexpected(std::move(mix.error()));
      color.mix = *mix;
      // t is read just when there is a mix, so a stray t on a plain color is ignored. Without one
      // the two colors meet halfway, at 0.5.
      auto t = number_field(L, absolute, "t");
      if (!t) return std::unexpected(std::move(t.error()));
      color.t = clamp_float(t->value_or(0.5), 0, 1);
    }
  }
  auto alpha = number_field(L, absolute, "alpha");
  if (!alpha) return std::unexpected(std::move(alpha.error()));
  color.alpha = clamp_float(alpha->value_or(1), 0, 1);
  return color;
}

std::expected<std::optional<Color>, std::string> read_material_color(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    std::string_view s = string_at(L, index);
    if (s.starts_with("#")) {
      bool ok = s.size() == 4 || s.size() == 7;
      std::uint32_t value = 0;
      for (std::size_t i = 1; ok && i < s.size(); ++i) {
        int digit = hex_digit(s[i]);
        if (digit < 0) {
          ok = false;
          break;
        }
        // In the short form each digit is doubled by the factor 17, as f is 15 and 15 * 17 is 255:
        // "#f80" gives ff, 88, 00, the same value as "#ff8800". The long form shifts in one digit
        // at a time.
        value = s.size() == 4 ? (value << 8) | static_cast<std::uint32_t>(digit * 17)
                              : (value << 4) | static_cast<std::uint32_t>(digit);
      }
      if (!ok) return std::unexpected(fmt::format("'{}' is not a #rrggbb color", s));
      return Color::of(ThemeToken::rgb(value));
    }
  }
  return read_color(L, index);
}

std::expected<DrawStyle, std::string> resolve_style(lua_State* L, int index, bool fill_shape) {
  DrawStyle style;
  // Index 0 stands for no options argument and is tested first, because it is not a valid Lua
  // stack index.
  if (index == 0 || lua_isnoneornil(L, index)) {
    (fill_shape ? style.fill : style.stroke) = text_color;
    return style;
  }
  int absolute = index < 0 ? lua_gettop(L) + index + 1 : index;
  std::optional<Color> paints[3];
  // The order here must match the names bound to paints below.
  constexpr std::string_view names[3] = {"color", "fill", "stroke"};
  for (int i = 0; i < 3; ++i) {
    StackTop top(L);
    push_raw_field(L, absolute, names[i]);
    auto read = read_color(L, -1);
    if (!read) return std::unexpected(std::move(read.error()));
    paints[i] = *read;
  }
  auto& [color, fill, stroke] = paints;
  style.fill = fill;
  style.stroke = stroke;
  // color goes to the shape's main paint, and to the outline when a filled shape already has a
  // fill: fill "accent" with color "muted" gives an accent fill and a muted stroke. An explicit
  // stroke is not replaced.
  if (fill_shape && !style.fill && color) {
    style.fill = color;
  } else if (!style.stroke && color) {
    style.stroke = color;
  }
  if (!style.fill && !style.stroke) (fill_shape ? style.fill : style.stroke) = text_color;
  auto alpha = number_field(L, absolute, "alpha");
  if (!alpha) return std::unexpected(std::move(alpha.error()));
  if (*alpha) {
    float a = clamp_float(**alpha, 0, 1);
    // The style's alpha multiplies the paint's own, so 0.5 on a color with alpha 0.5 gives 0.25.
    // This has to follow the choice of paints, so that a default text_color is faded too.
    if (style.fill) style.fill->alpha *= a;
    if (style.stroke) style.stroke->alpha *= a;
  }
  auto width = number_field(L, absolute, "width");
  if (!width) return std::unexpected(std::move(width.error()));
  style.width = clamp_float(width->value_or(1), 0.25, 32);
  auto dash = number_field(L, absolute, "dash");
  if (!dash) return std::unexpected(std::move(dash.error()));
  if (*dash) style.dash = clamp_float(**dash, 1, 64);
  return style;
}

}  // namespace tessarin::visuals
