// Theme colours: the fifteen tokens, ui.color and ui.mix, explicit colours
// only in scene materials, and the canvas style.
#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "view_dump.hpp"

namespace tessarin::visuals {
namespace {

using testing::color_text;

// Starts with the closing quote of the rejected name, so a test writes "unknown color '" + name +
// unknown_tail. The token list is part of the message, so a new or reordered token must be changed
// here too.
const std::string unknown_tail =
    "': colors are theme tokens (text, muted, faint, accent, on-accent, success, warning, danger, border, chart1, "
    "chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and opaque, light and dark";

// Evaluates `expression` in the runner's state and reads it with `reader`.
template <class Reader>
std::string read_with(const std::string& expression, Reader reader) {
  // Filled inside the callback, because the Lua state belongs to the run and the text has to
  // outlast it.
  std::string out;
  // The script is a bare placeholder that gets a real runtime going; the expression under test is
  // evaluated in the callback, with the `ui` library at hand.
  auto report = run_visual_with("return ui.column {}", 7, nullptr, nullptr, RunOptions{.clock = rt::system_clock()}, [&](VisualRuntime& runtime, VisualReport&) {
    lua_State* L = runtime.state;
    // Prefixing "return " makes the chunk leave its value on the stack, where the reader finds it
    // at index -1.
    std::string chunk = "return " + expression;
    // Compile and run errors both leave one message on the stack, as success leaves one value, so
    // the single pop below balances either path.
    if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      out = std::string("lua: ") + lua_tostring(L, -1);
    } else {
      out = reader(L);
    }
    lua_pop(L, 1);
    // Success is returned even when the reader refused the value: that refusal is already in
    // `out`, and the report's error stays reserved for a failed run.
    return std::expected<void, std::string>{};
  });
  if (!report) return "run: " + report.error();
  return out;
}

// Set `material` to go through the scene material reader, which also takes hexadecimal. The result
// is "error: ..." for a refused value, "none" for an accepted nil and otherwise the `color_text`
// form.
std::string color_of(const std::string& expression, bool material = false) {
  return read_with(expression, [&](lua_State* L) -> std::string {
    auto color = material ? read_material_color(L, -1) : read_color(L, -1);
    if (!color) return "error: " + color.error();
    // The outer layer holds success or error, the inner one whether a color was given at all,
    // hence two dereferences.
    return *color ? color_text(**color) : "none";
  });
}

// `fill_shape` tells the resolver whether the shape is filled by nature; it decides where a plain
// `color` and the default color go.
std::string style_of(const std::string& expression, bool fill_shape) {
  return read_with(expression, [&](lua_State* L) -> std::string {
    // Index 0 stands for "no options argument", so a nil expression tests the call without a
    // table.
    auto style = resolve_style(L, lua_isnil(L, -1) ? 0 : -1, fill_shape);
    if (!style) return "error: " + style.error();
    // A missing paint prints as "-", which keeps "no fill" apart from any color. Dash is appended
    // only when set.
    std::string out = "fill=" + (style->fill ? color_text(*style->fill) : "-");
    out += " stroke=" + (style->stroke ? color_text(*style->stroke) : "-");
    out += " width=" + number_text(style->width);
    if (style->dash) out += " dash=" + number_text(*style->dash);
    return out;
  });
}

TEST(VisualColors, TheFifteenTokensAndNothingElse) {
  const char* names[] = {"text",    "muted",  "faint",  "accent", "on-accent", "success", "warning", "danger",
                         "border",  "chart1", "chart2", "chart3", "chart4",    "chart5",  "chart6"};
  // Parsing and naming must be inverse for each token, "on-accent" with its hyphen included.
  for (const char* name : names) {
    auto token = parse_theme_token(name);
    ASSERT_TRUE(token) << name;
    EXPECT_EQ(token_name(*token), name);
  }
  // The payload counts from zero while the names count from one, so chart3 carries 2.
  EXPECT_EQ(parse_theme_token("chart3")->payload, 2u);
  // Matching is exact: case, surrounding spaces, a dropped hyphen, an index outside 1 to 6 and the
  // empty name are each refused, and the message quotes the input unchanged.
  for (const char* bad : {"chart0", "chart7", "Chart1", " accent", "accent ", "onaccent", "#ff0000", "", "red"}) {
    auto token = parse_theme_token(bad);
    ASSERT_FALSE(token) << bad;
    EXPECT_EQ(token.error(), std::string("unknown color '") + bad + unknown_tail);
  }
}

TEST(VisualColors, ReadColorTakesNamesAndTaggedTables) {
  struct Row {
    std::string expression;
    std::string expected;
  };
  // A table counts as a color when `__color` is truthy, so 1 passes and false does not. Alpha and
  // `t` are clamped to 0..1 (`t = 3` becomes 1, `alpha = -1` becomes 0), and a missing `t` mixes
  // halfway. Lua's usual conversions apply: `t = '0.75'` is read as a number, while `token = 7` is
  // read as the string "7" and then fails as an unknown name.
  std::vector<Row> rows = {
      {"nil", "none"},
      {"'accent'", "accent"},
      {"'on-accent'", "on-accent"},
      {"{ __color = true, token = 'accent', alpha = 0.4 }", "accent*0.4"},
      {"{ __color = 1, token = 'accent' }", "accent"},
      {"{ __color = true, token = 'accent', mix = 'danger', t = 0.25 }", "accent>danger@0.25"},
      {"{ __color = true, token = 'text', mix = 'accent' }", "text>accent@0.5"},
      {"{ __color = true, token = 'text', mix = 'accent', t = 3 }", "text>accent@1"},
      {"{ __color = true, token = 'text', mix = 'accent', t = '0.75' }", "text>accent@0.75"},
      {"{ __color = true, token = 'accent', alpha = 2 }", "accent"},
      {"{ __color = true, token = 'accent', alpha = -1 }", "accent*0"},
      {"{ __color = true, token = 'accent', t = {} }", "accent"},  // t is read only with mix
      {"false", "error: a color is a theme token name or ui.color/ui.mix, not a boolean"},
      {"5", "error: a color is a theme token name or ui.color/ui.mix, not a number"},
      {"{ token = 'accent' }", "error: a color is a theme token name or ui.color/ui.mix, not a table"},
      {"{ __color = false, token = 'accent' }", "error: a color is a theme token name or ui.color/ui.mix, not a table"},
      {"print", "error: a color is a theme token name or ui.color/ui.mix, not a function"},
      {"{ __color = true }", "error: expected string, got nil"},
      {"{ __color = true, token = {} }", "error: expected string, got table"},
      {"{ __color = true, token = 7 }", "error: unknown color '7" + unknown_tail},
      {"{ __color = true, token = 'accent', mix = true }", "error: expected string, got boolean"},
      {"{ __color = true, token = 'accent', mix = 'red' }", "error: unknown color 'red" + unknown_tail},
      {"{ __color = true, token = 'accent', mix = 'text', t = 'half' }", "error: expected number, got string"},
      {"{ __color = true, token = 'accent', alpha = {} }", "error: expected number, got table"},
      {"'#ff0000'", "error: unknown color '#ff0000" + unknown_tail},
  };
  for (const auto& row : rows) EXPECT_EQ(color_of(row.expression), row.expected) << row.expression;
  // ui.color and ui.mix build the tagged tables.
  EXPECT_EQ(testing::view_of("return ui.text { 'x', color = ui.color('accent', 0.4) }"),
            "text(color=accent*0.4){\"x\"}");
  EXPECT_EQ(testing::view_of("return ui.text { 'x', color = ui.mix('accent', 'danger', 0.25) }"),
            "text(color=accent>danger@0.25){\"x\"}");
  // Values outside the range may go into the constructors; the node still ends up with the clamped
  // ones, here alpha 1, which the dump omits.
  EXPECT_EQ(testing::view_of("return ui.text { 'x', color = ui.color('accent', 2) }"), "text(color=accent){\"x\"}");
  EXPECT_EQ(testing::view_of("return ui.text { 'x', color = ui.mix('text', 'accent', 3) }"),
            "text(color=text>accent@1){\"x\"}");
  // Hexadecimal is refused outside materials, and the message gains the name of the constructor
  // that read the color.
  EXPECT_EQ(testing::view_of("return ui.text { 'x', color = '#ff0000' }"), "error: ui.text unknown color '#ff0000" + unknown_tail);
}

TEST(VisualColors, MaterialColorsTakeHexadecimal) {
  struct Row {
    const char* expression;
    std::string expected;
  };
  // A leading "#" selects the hexadecimal path, which takes three or six digits of either case.
  // Three digits are doubled one by one, so "#F80" becomes ff8800. Text without the "#" is looked
  // up as a token, which is why "ff0000" gets the unknown color message and "#abcd" the format
  // one.
  std::vector<Row> rows = {
      {"'#ff0000'", "#ff0000"},
      {"'#abc'", "#aabbcc"},
      {"'#F80'", "#ff8800"},
      {"'#0A0b0C'", "#0a0b0c"},
      {"'accent'", "accent"},
      {"{ __color = true, token = 'muted', alpha = 0.5 }", "muted*0.5"},
      {"nil", "none"},
      {"'#abcd'", "error: '#abcd' is not a #rrggbb color"},
      {"'#12345g'", "error: '#12345g' is not a #rrggbb color"},
      {"'#'", "error: '#' is not a #rrggbb color"},
      {"'ff0000'", "error: unknown color 'ff0000" + unknown_tail},
      {"true", "error: a color is a theme token name or ui.color/ui.mix, not a boolean"},
  };
  for (const auto& row : rows) EXPECT_EQ(color_of(row.expression, true), row.expected) << row.expression;
}

// An explicit `fill` or `stroke` wins over `color`. A lone `color` paints what the shape is by
// nature, but when a fill is given as well it goes to the stroke. With no paint named, the text
// color is used; naming only a stroke on a fill shape leaves it unfilled.
TEST(VisualColors, CanvasStylesResolveColorFillStrokeAlphaWidthDash) {
  struct Row {
    const char* options;
    bool fill_shape;
    std::string expected;
  };
  // Width is held to 0.25..32 and dash to 1..64. The style's alpha multiplies the color's own, so
  // 0.5 on a color of alpha 0.5 gives 0.25, and 7 counts as 1.
  std::vector<Row> rows = {
      {"nil", true, "fill=text stroke=- width=1"},
      {"nil", false, "fill=- stroke=text width=1"},
      {"{}", false, "fill=- stroke=text width=1"},
      {"{}", true, "fill=text stroke=- width=1"},
      {"{ color = 'accent' }", true, "fill=accent stroke=- width=1"},
      {"{ fill = 'muted', color = 'accent' }", true, "fill=muted stroke=accent width=1"},
      {"{ fill = 'muted', stroke = 'border', color = 'accent' }", true, "fill=muted stroke=border width=1"},
      {"{ stroke = 'border' }", true, "fill=- stroke=border width=1"},
      {"{ color = 'accent' }", false, "fill=- stroke=accent width=1"},
      {"{ fill = 'accent' }", false, "fill=accent stroke=- width=1"},
      {"{ width = 0 }", false, "fill=- stroke=text width=0.25"},
      {"{ width = 100, dash = 0.5 }", false, "fill=- stroke=text width=32 dash=1"},
      {"{ dash = 200 }", false, "fill=- stroke=text width=1 dash=64"},
      {"{ width = '3' }", false, "fill=- stroke=text width=3"},
      {"{ fill = { __color = true, token = 'accent', alpha = 0.5 }, alpha = 0.5 }", true,
       "fill=accent*0.25 stroke=- width=1"},
      {"{ alpha = 0.3 }", true, "fill=text*0.3 stroke=- width=1"},
      {"{ alpha = 7, fill = 'muted', stroke = 'faint' }", true, "fill=muted stroke=faint width=1"},
      {"{ color = 'pink' }", true, "error: unknown color 'pink" + unknown_tail},
      {"{ stroke = 3 }", true, "error: a color is a theme token name or ui.color/ui.mix, not a number"},
      {"{ width = 'thick' }", false, "error: expected number, got string"},
      {"{ alpha = {} }", false, "error: expected number, got table"},
  };
  // The shape flag goes into the failure message because the same options appear with both values.
  for (const auto& row : rows) {
    EXPECT_EQ(style_of(row.options, row.fill_shape), row.expected) << row.options << " fill_shape=" << row.fill_shape;
  }
}

}  // namespace
}  // namespace tessarin::visuals
