// The ui library: constructors, color values, data helpers, and the native
// ui.fmt and ui.ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "visual_run.hpp"
#include "visuals/runner/ui_library.hpp"

namespace tessarin::visuals {
namespace {

using testing::error_of;
using testing::printed;

// A constructor tags the table it is given: `ui.row(props)` returns `props` itself with `__kind`
// set, and `ui.rule()` yields a table whose single key is that tag. `ui.grid(props)` then meets a
// table that already has a kind, so it returns a new node with `props` as its first child, leaving
// "row" in place. In the loop a mismatched kind prints its own name instead of "ok", so a failure
// shows which constructor broke.
TEST(VisualUiLibrary, ConstructorsTagTheirTable) {
  auto lines = printed(R"lua(
local t = ui.text "hello"
print(t[1], t.__kind, #t)
local r = ui.rule() local n = 0 for k in pairs(r) do n += 1 end print(r.__kind, n)
local inner = ui.stat { value = 1 }
local col = ui.column(inner) print(col.__kind, col[1] == inner, inner.__kind)
-- A table that is already a node is wrapped, not retagged.
local props = { gap = 4 } local a = ui.row(props) local b = ui.grid(props) print(a == props, b[1] == props, props.__kind, b.__kind)
local kinds = {}
for _, k in ipairs({"column", "row", "grid", "text", "span", "rule", "space", "stat", "table", "chart", "canvas",
                    "scene", "shader", "button", "tabs", "toggle", "slider", "link"}) do
  kinds[#kinds + 1] = ui[k]({}).__kind == k and "ok" or k
end
print(table.concat(kinds, ""))
)lua");
  // One expected string per `print` call; Lua's `print` puts tabs between its arguments.
  EXPECT_EQ(lines, (std::vector<std::string>{"hello\ttext\t1", "rule\t1", "column\ttrue\tstat", "true\ttrue\trow\tgrid",
                                             "okokokokokokokokokokokokokokokokokok"}));
}

// The series index wraps around six colors in both directions: 7 gives chart1 and 0 gives chart6.
// A scale with a domain of zero width still returns a finite number, 100 for input 6 on 5..5.
// `ui.map` stops at the first nil, so `{1, 2, nil, 4}` gives two results, the second being 2 * 10
// + 2 = 22.
TEST(VisualUiLibrary, ColorsAndHelpers) {
  auto lines = printed(R"lua(
local c = ui.color("accent", 0.5) print(c.__color, c.token, c.alpha)
local m = ui.mix("a", "b", 0.25) print(m.__color, m.token, m.mix, m.t)
print(ui.series(1), ui.series(6), ui.series(7), ui.series(0))
local s = {} print(ui.state(s) == s, type(ui.state(nil)), type(ui.state(false)))
print(ui.scale(5, 5, 0, 100)(6), ui.scale(0, 10, 0, 100)(2.5), ui.clamp(12, 0, 10), ui.lerp(0, 10, 0.25))
print(table.concat(ui.range(3), ","), table.concat(ui.range(0, 1, 0.25), ","), table.concat(ui.range(5, 1, -2), ","))
local doubled = ui.map({1, 2, nil, 4}, function(v, i) return v * 10 + i end) print(#doubled, doubled[2])
)lua");
  EXPECT_EQ(lines, (std::vector<std::string>{"true\taccent\t0.5", "true\ta\tb\t0.25", "chart1\tchart6\tchart1\tchart6",
                                             "true\ttable\ttable", "100\t25\t10\t2.5", "1,2,3\t0,0.25,0.5,0.75,1\t5,3,1",
                                             "2\t22"}));
  // Bad arguments to these helpers are reported with a "ui:" prefix, unlike `ui.fmt` and
  // `ui.ticks` below, whose errors carry the script's line.
  EXPECT_TRUE(error_of("local f = ui.scale(0, 1, 0, 1)\nlocal v = f(nil)").starts_with("ui:")) << error_of("x");
  EXPECT_TRUE(error_of("\nlocal m = ui.map(nil, print)").starts_with("ui:"));
}

TEST(VisualUiLibrary, FmtVectors) {
  struct Case {
    double n;
    FmtOptions options;
    const char* text;
  };
  // `decimals` counts only when `has` is true; rows that pass false get the automatic precision.
  auto with = [](std::string prefix, std::string unit, bool has, double decimals) {
    return FmtOptions{std::move(prefix), std::move(unit), has, decimals};
  };
  // Without explicit decimals, whole numbers print none and others lose decimals as they grow:
  // 3.14159 gives 3.14, 12.5 keeps one, -1234.5 gives 1,234. Exact ties go to the even digit, so
  // 2.5 becomes 2 and 0.125 becomes 0.12. A request for 9 decimals is held to 6, and NaN decimals
  // act as 0. A unit follows a space, except "%".
  const Case cases[] = {
      {1234567, {}, "1,234,567"},
      {-1234.5, with("$", "", false, 0), "-$1,234"},
      {3.14159, {}, "3.14"},
      {12.5, with("", "ms", false, 0), "12.5 ms"},
      {45, with("", "%", false, 0), "45%"},
      {2, with("", "", true, 9), "2.000000"},
      {0.125, with("", "", true, 2), "0.12"},
      {2.5, with("", "", true, 0), "2"},
      {999.5, {}, "1,000"},
      {0, {}, "0"},
      {-0.5, {}, "-0.50"},
      {1.5, with("", "", true, std::nan("")), "2"},
      {std::numeric_limits<double>::infinity(), {}, "inf"},
      {-std::numeric_limits<double>::infinity(), with("", "x", false, 0), "-inf x"},
      {std::nan(""), {}, "NaN"},
      {123456.789, with("", "", true, 1), "123,456.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.n, c.options), c.text);
  }
  // The Lua entry point also takes a numeric string as its number.
  EXPECT_EQ(printed("print(ui.fmt(1234567), ui.fmt('2500', {unit = 'km'}), ui.fmt(-1234.5, {prefix = '$'}))"),
            (std::vector<std::string>{"1,234,567\t2,500 km\t-$1,234"}));
  EXPECT_EQ(error_of("\nlocal s = ui.fmt(1, 'x')"), "visual:2: expected table, got string");
}

TEST(VisualUiLibrary, TicksVectors) {
  using V = std::vector<double>;
  // The count is a target, not a promise: asking for 5 gives six ticks at a step of 20.
  EXPECT_EQ(axis_ticks(0, 100, 5), (V{0, 20, 40, 60, 80, 100}));
  EXPECT_EQ(axis_ticks(100, 0, 5), (V{0, 20, 40, 60, 80, 100}));
  // Vectors compare doubles exactly, so 0.6 must be the closest double to 0.6; a plain 3 * 0.2
  // would differ in the last bit.
  EXPECT_EQ(axis_ticks(0, 1, 4), (V{0, 0.2, 0.4, 0.6, 0.8, 1}));
  EXPECT_EQ(axis_ticks(3, 3, 5), (V{3}));
  // A range with an infinite end gives no ticks.
  EXPECT_EQ(axis_ticks(0, std::numeric_limits<double>::infinity(), 5), V{});
  EXPECT_EQ(axis_ticks(0, 10, 0), (V{0, 10}));
  EXPECT_EQ(axis_ticks(-3.7, 12.2, 5), (V{0, 5, 10}));
  // A huge count must not produce a huge vector: a million requested ticks come back as 100.
  EXPECT_EQ(axis_ticks(0, 1e6, 1e6).size(), 100u);
  EXPECT_EQ(printed("print(table.concat(ui.ticks(0, 100), ','), #ui.ticks(0, 1, 4), #ui.ticks(1, 1))"),
            (std::vector<std::string>{"0,20,40,60,80,100\t6\t1"}));
  EXPECT_EQ(error_of("local t = ui.ticks(0, 1, 2.5)"),
            "visual:1: the tick count must be a non-negative whole number");
  // Unlike `ui.fmt`, ticks refuse a numeric string.
  EXPECT_EQ(error_of("local t = ui.ticks('0', 1)"), "visual:1: expected number, got string");
}

}  // namespace
}  // namespace tessarin::visuals
