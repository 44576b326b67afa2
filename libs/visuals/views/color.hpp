// The one color value of visual scripts: theme tokens the renderer maps onto
// the reader's theme, at an opacity or as a blend of two tokens; explicit
// sRGB colors exist only in scene materials. Also the canvas drawing style.
//
// The readers look at one value of a Lua state with raw reads only (no
// metamethod runs) and never raise: failures come back as the message text.
// Call them on the state's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace tessarin::visuals {

struct ThemeToken {
  // The order of the named kinds is also the order of the names in the
  // message for a name that is not a token.
  enum class Kind : std::uint8_t { Text, Muted, Faint, Accent, OnAccent, Success, Warning, Danger, Border, Chart, Rgb };
  Kind kind = Kind::Text;
  std::uint32_t payload = 0;  // chart: series index 0..5; rgb: 0xRRGGBB

  static ThemeToken chart(std::uint32_t index) { return {Kind::Chart, index}; }
  static ThemeToken rgb(std::uint32_t value) { return {Kind::Rgb, value}; }
  friend bool operator==(const ThemeToken&, const ThemeToken&) = default;
};

struct Color {
  ThemeToken token;
  std::optional<ThemeToken> mix;  // the end of a blend
  float t = 0;                    // blend position; meaningful only with mix
  float alpha = 1;
  // A plain token at full opacity.
  static Color of(ThemeToken token) {
    Color color;
    color.token = token;
    return color;
  }
  friend bool operator==(const Color&, const Color&) = default;
};

// The resolved style of a canvas shape.
struct DrawStyle {
  std::optional<Color> fill;
  std::optional<Color> stroke;
  float width = 1;             // 0.25..32
  std::optional<float> dash;   // 1..64; none is a solid stroke
};

inline constexpr Color text_color{};

// One of the fifteen token names, exact and case-sensitive.
std::expected<ThemeToken, std::string> parse_theme_token(std::string_view name);
// The token name ("chart3"), or "#rrggbb" for an explicit color.
std::string token_name(const ThemeToken& token);

// nil: no color; a token name; a table tagged by ui.color / ui.mix.
std::expected<std::optional<Color>, std::string> read_color(lua_State* state, int index);
// Scene materials: "#rgb" / "#rrggbb" first, then read_color.
std::expected<std::optional<Color>, std::string> read_material_color(lua_State* state, int index);

// The style of a canvas method from its options table (index 0 or a nil
// value: no options); `fill_shape` for shapes with an inside.
std::expected<DrawStyle, std::string> resolve_style(lua_State* state, int index, bool fill_shape);

}  // namespace tessarin::visuals
