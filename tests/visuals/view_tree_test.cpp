// The view node tree: the walk, its limits, the props check with its
// messages, the readers' clamps and the handler registration order.
#include <gtest/gtest.h>

#include <string>

#include "view_dump.hpp"

namespace tessarin::visuals {
namespace {

using testing::view_of;

// One script and its dump. The unnamed namespace keeps this type apart from the one of the same
// name in the other test file, whose expected field has another type.
struct Case {
  const char* script;
  // A pointer is enough because every row here is a literal. Tests that join strings at run time
  // use their own row type or compare directly.
  const char* expected;
};

// Goes on after a failing row and prints its script, since all rows fail from this one line.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(view_of(c.script), c.expected) << c.script;
}

// A nil ends a list, a false is skipped, and a nested list is spliced into its parent without a
// node of its own. At the root there is no parent to splice into, so a list, even an empty one, is
// wrapped in a column with gap 16. A function at the root is called and its result is walked
// instead.
TEST(VisualViewTree, WalkBuildsChildrenFlattensListsAndStopsAtNil) {
  // Numbers become text, with -0.0 printed as 0, and the byte 255, which is never valid UTF-8,
  // becomes the three-byte replacement character. Layout props are clamped, not refused: width to
  // 0-2000, gap to 0-96, grid columns to 1-12 after dropping the fraction (2.9 gives 2), and space
  // to at most 200, with 16 when no size is given.
  expect_cases({
      {"return ui.column { 'a', nil, 'b' }", R"(column{text"a"})"},
      {"return ui.column { ui.text 'x', false, { ui.text 'y', { ui.text 'z' } } }", R"(column{text"x",text"y",text"z"})"},
      {"return ui.column { 5, 2.5, -0.0 }", R"(column{text"5",text"2.5",text"0"})"},
      {"return ui.text 'hello'", R"(text"hello")"},
      {"return { ui.text 'a', ui.text 'b' }", R"(column(gap=16){text"a",text"b"})"},
      {"return {}", "column(gap=16){}"},
      {"return ui.row { 'a', 'b' }", R"(row{text"a",text"b"})"},
      {"return ui.column { '\\255ok' }", "column{text\"\xEF\xBF\xBDok\"}"},
      {"return function() return 'plain' end", R"(text"plain")"},
      {"return ui.text { 'x', key = 7 }", R"(#7 text"x")"},
      {"return ui.column { width = 5000, grow = true }", "w2000 grow column{}"},
      {"return ui.column { width = -3, gap = 500 }", "w0 column(gap=96){}"},
      {"return ui.column { gap = '4' }", "column(gap=4){}"},
      {"return ui.grid { columns = 0 }", "grid(columns=1){}"},
      {"return ui.grid { columns = 40, gap = -1 }", "grid(columns=12,gap=0){}"},
      {"return ui.grid { columns = 2.9 }", "grid(columns=2){}"},
      {"return ui.space { size = 1000 }", "space(200)"},
      {"return ui.space {}", "space(16)"},
      {"return ui.rule()", "rule"},
      {"return ui.row { align = 'middle', justify = 'space-between', wrap = true, hover = true }",
       "row(align=center,justify=3,wrap,hover){}"},
      {"return ui.column { justify = 'right' }", "column(justify=2){}"},
  });
}

// An unknown prop gets one of three answers: styling props explain that visuals have no
// decoration, font props point to size, and the rest list what the kind takes. ui.rule takes
// nothing of its own, so its message has no list. Names are case-sensitive, so Gap is as unknown
// as cols.
TEST(VisualViewTree, MessagesNameThePropAndWhatTheKindTakes) {
  // Follows the quoted prop name directly, so it starts with the colon. The wording is part of
  // what is tested, as the script's author reads it to mend the script.
  const std::string style_suffix =
      ": visuals have no containers, fills, borders, or shadows: lay content directly on the chat with gap, "
      "ui.rule(), and type";
  const std::string font_suffix =
      ": text always renders in Tessarin's interface font; size it with size = xs, sm, body, lg, xl, or 2xl";
  // Holds a std::string because the message is joined with a suffix at run time, which the
  // literal-only Case above cannot hold.
  struct Row {
    const char* script;
    std::string message;
  };
  // The row with coroutine_free = nil relies on Lua storing nothing for a nil field: no stray prop
  // is left, and the function child is what fails. Kind names must match exactly, so 'Text' and
  // 'COLUMN' are unknown.
  std::vector<Row> rows = {
      {"return ui.row { padding = 8 }", "ui.row has no 'padding'" + style_suffix},
      {"return ui.column { bg = 'accent' }", "ui.column has no 'bg'" + style_suffix},
      {"return ui.text { 'x', background = 1 }", "ui.text has no 'background'" + style_suffix},
      {"return ui.stat { opacity = 1 }", "ui.stat has no 'opacity'" + style_suffix},
      {"return ui.text { 'x', fontSize = 12 }", "ui.text has no 'fontSize'" + font_suffix},
      {"return ui.text { 'x', font_family = 'a' }", "ui.text has no 'font_family'" + font_suffix},
      {"return ui.grid { cols = 3 }", "ui.grid has no 'cols' (it takes columns, gap)"},
      {"return ui.column { Gap = 3 }", "ui.column has no 'Gap' (it takes gap, align, justify, wrap, hover, on_click)"},
      {"return ui.rule { size = 1 }", "ui.rule has no 'size'"},
      {"return ui.text { ui.span { 'x', size = 'lg' } }", "ui.span has no 'size' (it takes weight, color, mono, italic)"},
      {"return ui.slider { on_change = print, style = 1 }",
       "ui.slider has no 'style' (it takes label, value, min, max, step, on_change, unit, prefix, decimals)"},
      {"return ui.column { true }", "a view child must be a ui node or a string, not a boolean"},
      {"return ui.column { print }", "a view child must be a ui node or a string, not a function"},
      {"return ui.column { coroutine_free = nil, (function() end) }",
       "a view child must be a ui node or a string, not a function"},
      {"return ui.span 'x'", "ui.span goes inside ui.text { ... }, not directly in a layout"},
      {"return ui.column { ui.span 'x' }", "ui.span goes inside ui.text { ... }, not directly in a layout"},
      {"return { __kind = 'box' }", "unknown node 'box'"},
      {"return { __kind = 'Text' }", "unknown node 'Text'"},
      {"return { __kind = 'COLUMN' }", "unknown node 'COLUMN'"},
      {"return { __kind = true }", "a node's __kind must be a kind name, not a boolean"},
      {"return ui.column { gap = true }", "ui.column 'gap': expected number, got boolean"},
      {"return ui.column { gap = 'wide' }", "ui.column 'gap': expected number, got string"},
      {"return ui.column { wrap = 1 }", "ui.column 'wrap' must be true or false"},
      {"return ui.column { on_click = 'go' }", "ui.column 'on_click' must be a function"},
      {"return ui.column { key = {} }", "ui.column 'key' must be a string"},
      {"return ui.column { align = 'top-left' }", "unknown alignment 'top-left': use start, center, or end"},
      {"return ui.row { justify = 'around' }", "unknown alignment 'around': use start, center, or end"},
      {"return ui.column { width = {} }", "ui.column 'width': expected number, got table"},
      {"return ui.button { on_click = print }", "ui.button needs label"},
      {"return ui.button { label = 'Go' }", "ui.button needs on_click = function(...) end"},
      {"return ui.canvas { draw = print }", "ui.canvas needs height (in pixels, 40-720); its width is the reply column's"},
  };
  // The messages are stored without the "error: " that view_of puts in front, and it is added
  // here.
  for (const auto& row : rows) EXPECT_EQ(view_of(row.script), "error: " + row.message) << row.script;
}

TEST(VisualViewTree, DepthLimitHoldsAt48) {
  // depth(n): columns nested n deep around `inner`; the outermost is at depth 0.
  auto nested = [](int columns, const std::string& inner) {
    // Opening and closing text grow together, so the brackets balance: two columns around 'x' give
    // return ui.column { ui.column { 'x' } }.
    std::string open, close;
    for (int i = 0; i < columns; ++i) {
      open += "ui.column { ";
      close += " }";
    }
    return "return " + open + inner + close;
  };
  // 49 columns sit at depths 0 to 48: they build.
  EXPECT_TRUE(view_of(nested(49, "")).starts_with("column{column{")) << view_of(nested(49, ""));
  // Any child of the innermost, even false, is walked at depth 49.
  EXPECT_EQ(view_of(nested(49, "false")), "error: the view nests too deeply");
  // A string is a node at depth 49 as well, so it fails just as false does.
  EXPECT_EQ(view_of(nested(49, "'x'")), "error: the view nests too deeply");
  // 48 columns take depths 0 to 47, and the string sits at 48, the last depth allowed.
  EXPECT_TRUE(view_of(nested(48, "'x'")).find("text\"x\"") != std::string::npos);
  // Lists cost a level each although they add no node.
  EXPECT_EQ(view_of(nested(47, "{ { 'x' } }")), "error: the view nests too deeply");
  // 46 columns take depths 0 to 45, the two lists 46 and 47, and the string lands on 48. One
  // column more, as above, pushes it to 49.
  EXPECT_TRUE(view_of(nested(46, "{ { 'x' } }")).find("text\"x\"") != std::string::npos);
  // A list that holds itself ends at the depth limit instead of looping.
  EXPECT_EQ(view_of("local l = {} l[1] = l return ui.column { l }"), "error: the view nests too deeply");
}

// The limit is inclusive: 4000 nodes build and 4001 fail. Only the start of a good dump is
// compared, because the rest is thousands of repeats.
TEST(VisualViewTree, NodeLimitCountsEveryNodeAndPlainString) {
  // A column of 3999 strings is 4000 nodes.
  EXPECT_EQ(view_of("local t = {} for i = 1, 3999 do t[i] = 'x' end return ui.column(t)").substr(0, 12),
            "column{text\"");
  // 4000 strings and the column around them are 4001 nodes.
  EXPECT_EQ(view_of("local t = {} for i = 1, 4000 do t[i] = 'x' end return ui.column(t)"),
            "error: the view has more than 4000 nodes; summarize or paginate the data");
  // A root list of 4000 texts is wrapped without counting the wrapper.
  EXPECT_EQ(view_of("local t = {} for i = 1, 4000 do t[i] = ui.rule() end return t").substr(0, 20),
            "column(gap=16){rule,");
  // Here the rules alone are 4001, so it fails without the wrapper being counted.
  EXPECT_EQ(view_of("local t = {} for i = 1, 4001 do t[i] = ui.rule() end return t"),
            "error: the view has more than 4000 nodes; summarize or paginate the data");
  // Spans are not nodes: one text of many spans is one node.
  EXPECT_EQ(view_of("local t = {} for i = 1, 5000 do t[i] = ui.span 'a' end "
                    "local c = {} for i = 1, 3998 do c[i] = ui.rule() end c[3999] = ui.text(t) return ui.column(c)")
                .substr(0, 12),
            "column{rule,");
}

// Strings given as a layout child or a prop are cut to the limit in silence, whereas ui.text with
// too much text is an error. The cut never splits a UTF-8 character.
TEST(VisualViewTree, TextFromPropsAndChildrenIsCutAt8000Bytes) {
  // Returns what lies between the first and the last quote of the dump. An error without quotes
  // comes back whole, so a failed build shows its message in the comparison.
  auto text_of = [](const std::string& script) {
    std::string dumped = view_of(script);
    auto first = dumped.find('"');
    auto last = dumped.rfind('"');
    return first == std::string::npos ? dumped : dumped.substr(first + 1, last - first - 1);
  };
  // 4500 two-byte characters (9000 bytes) keep the first 4000.
  std::string kept = text_of("return ui.column { string.rep('\\195\\169', 4500) }");
  EXPECT_EQ(kept.size(), 8000u);
  // The replace empties its string, so the expected text is just what the lambda builds: 4000
  // times the two bytes of one character. The size alone would not show that the characters are
  // intact.
  EXPECT_EQ(kept, std::string(4000, 'x').replace(0, 4000, "") + [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\xC3\xA9";
    return s;
  }());
  // A three-byte character across the limit is dropped whole.
  std::string cut = text_of("return ui.column { string.rep('a', 7999) .. '\\226\\130\\172' }");
  // 7999 + 3 bytes is 8002. Keeping one byte of the last character would fill the limit but leave
  // broken UTF-8, so the text stops at 7999.
  EXPECT_EQ(cut.size(), 7999u);
  std::string stat = view_of("return ui.stat { value = string.rep('v', 9000) }");
  // With one-byte characters the cut falls exactly on 8000, and the limit holds for props too.
  EXPECT_EQ(stat, "stat(value=" + std::string(8000, 'v') + ",label=)");
}

TEST(VisualViewTree, ClampsHoldForNanInfinityAndHugeNumbers) {
  // Every clamped prop with NaN, infinities and 1e300; none may reach an
  // integer conversion unclamped (UBSan watches), none fails the build.
  const char* props[] = {"ui.column { width = %s }",
                         "ui.column { gap = %s }",
                         "ui.grid { columns = %s }",
                         "ui.grid { gap = %s }",
                         "ui.space { size = %s }",
                         "ui.chart { series = { { values = { 1 } } }, height = %s, decimals = %s, x_decimals = %s }",
                         "ui.slider { on_change = print, max = 10, value = %s, step = %s, decimals = %s }",
                         "ui.slider { on_change = print, max = %s }",
                         "ui.canvas { height = %s, draw = print }",
                         "ui.scene { height = %s, draw = print, spin = %s, camera = { yaw = %s, pitch = %s, zoom = %s } }",
                         "ui.shader { code = 'x', height = %s, spin = %s, bloom = %s, inputs = { a = %s } }",
                         "ui.text { 'x', weight = %s }",
                         "ui.table { columns = { { label = 'a', width = %s } } }",
                         "ui.text { ui.span { 'x', weight = %s } }",
                         "ui.text { 'x', color = ui.color('accent', %s) }",
                         "ui.text { 'x', color = ui.mix('accent', 'text', %s) }"};
  // Lua expressions for NaN, both infinities, finite numbers far beyond any integer type, and the
  // edge of 64 bits: 2^63 is one more than the largest signed value, while -2^63 is the smallest.
  const char* values[] = {"0/0", "1/0", "-1/0", "1e300", "-1e300", "2^63", "-2^63"};
  // 16 scripts with 7 values make 112 runs.
  for (const char* prop : props) {
    for (const char* value : values) {
      // Every %s in the template gets the same value, so one script can test several props at
      // once. The loop ends because no value contains %s itself.
      std::string script = std::string("return ") + prop;
      std::string::size_type at;
      while ((at = script.find("%s")) != std::string::npos) script.replace(at, 2, value);
      // Asks only that the build succeeds; some of the resulting numbers are checked below. The
      // second view_of runs only when the check fails.
      EXPECT_FALSE(view_of(script).starts_with("error:")) << script << " -> " << view_of(script);
    }
  }
  // Infinities and huge numbers go to the nearer bound, but NaN has none and is settled per prop:
  // grid columns count as not given, chart decimals become 0 and a weight becomes regular.
  expect_cases({
      {"return ui.grid { columns = 0/0 }", "grid{}"},
      {"return ui.grid { columns = 1e300 }", "grid(columns=12){}"},
      {"return ui.grid { columns = -1/0 }", "grid(columns=1){}"},
      {"return ui.chart { series = { { values = { 1 } } }, decimals = 0/0, x_decimals = 1e300 }",
       "chart(bar,decimals=0,x_decimals=6){<chart1>1}"},
      {"return ui.text { 'x', weight = 1e300 }", "text(weight=bold){\"x\"}"},
      {"return ui.text { 'x', weight = -1e300 }", R"(text"x")"},
      {"return ui.text { 'x', weight = 0/0 }", R"(text"x")"},
      {"return ui.text { 'x', weight = 2^63 }", "text(weight=bold){\"x\"}"},
  });
}

// A node registers its handlers after its children's, and its own in a fixed order, draw before
// click. In the first row the button gets h0, the toggle h1, its row h2, the canvas h3 and h4, and
// the outer column h5.
TEST(VisualViewTree, HandlersRegisterInBuildOrderChildrenFirst) {
  // All props share the one function f, yet each gets its own number: what is registered is the
  // use, not the function. Table cells register row by row.
  expect_cases({
      {"local f = function() end "
       "return ui.column { on_click = f, ui.button { label = 'a', on_click = f }, "
       "ui.row { on_click = f, ui.toggle { on_change = f } }, ui.canvas { height = 50, draw = f, on_click = f } }",
       "column(click=h5){button(a,click=h0),row(click=h2){toggle(label=,off,change=h1)},"
       "canvas(height=50,draw=h3,click=h4)}"},
      {"local f = function() end return ui.table { rows = { { ui.button { label = 'x', on_click = f } }, "
       "{ ui.button { label = 'y', on_click = f } } } }",
       "table[]{button(x,click=h0)}{button(y,click=h1)}"},
  });
}

// The walk must read tables raw. A metamethod is script code, so running one in mid-walk could
// fail, or change a table while it is being read.
TEST(VisualViewTree, TheWalkRunsNoMetamethods) {
  // __index, __len and __newindex would each fail the script if they ran.
  const char* script = R"lua(
local boom = function() error("a metamethod ran") end
local meta = { __index = boom, __len = boom, __newindex = boom, __call = boom }
local col = setmetatable({ 'a', 'b' }, meta)
rawset(col, '__kind', 'column')
local list = setmetatable({ ui.text 'c' }, meta)
local series = setmetatable({ values = setmetatable({ 1, 2 }, meta) }, meta)
local chart = ui.chart { series = setmetatable({ series }, meta), x = setmetatable({ 'p', 'q' }, meta) }
local text = ui.text { setmetatable({ 'span text' }, { __index = function(t, k) if k == '__kind' then return 'span' end end }) }
return function() return ui.column { col, list, chart } end
)lua";
  // If any of the metamethods ran, the result would be its error instead of this dump. The script
  // sets __kind with rawset because plain assignment would call __newindex and fail before the
  // walk begins.
  EXPECT_EQ(view_of(script), R"(column{column{text"a",text"b"},text"c",chart(bar,x=p/q){<chart1>1 2}})");
  // A table whose __index would give it a __kind stays a list.
  EXPECT_EQ(view_of("return ui.column { setmetatable({ 'x' }, { __index = { __kind = 'text', size = 'lg' } }) }"),
            R"(column{text"x"})");
  // The span kind exists only through __index, so the child counts as a plain list, and ui.text
  // does not take lists.
  EXPECT_EQ(view_of("return ui.text { setmetatable({ 'x' }, { __index = { __kind = 'span' } }) }"),
            "error: ui.text children must be strings or ui.span { ... }");
  // Props and colors are read raw too: what __index would give is not there.
  EXPECT_EQ(view_of("return ui.text { 'x', color = setmetatable({}, { __index = { __color = true, token = 'accent' } }) }"),
            "error: ui.text a color is a theme token name or ui.color/ui.mix, not a table");
  // A gap read through __index would print as column(gap=40).
  EXPECT_EQ(view_of("return setmetatable(ui.column { 'x' }, { __index = { gap = 40 } })"), R"(column{text"x"})");
  // __len claims 5 entries, but only the one really stored is read. Trusting it would add gaps
  // after the 1.
  EXPECT_EQ(view_of("return ui.chart { series = { { values = setmetatable({ 1 }, { __len = function() return 5 end }) } } }"),
            "chart(bar){<chart1>1}");
}

// view_of gives one result per script, so the cases that render repeatedly use run_visual_with,
// whose callback gets the live runtime and can call render_view on the same script state.
TEST(VisualViewTree, ViewFunctionFailuresAndRendersAgain) {
  // An error raised by the script reaches the result with the chunk name and line that Lua puts
  // before it.
  EXPECT_EQ(view_of("return function() error('boom') end"), "error: visual:1: boom");
  // The view function runs once per render; state carries between renders.
  std::string out;
  // The closure keeps n between calls, so the number in the text tells how often the function has
  // run.
  auto report = run_visual_with(
      "local n = 0 return function() n += 1 return ui.text { 'render ', n } end", 7, nullptr, nullptr, RunOptions{.clock = rt::system_clock()},
      [&](VisualRuntime& runtime, VisualReport&) {
        for (int i = 0; i < 2; ++i) {
          auto view = render_view(runtime);
          // A failed render adds its error text to the result, so the comparison below would show
          // it.
          out += view ? testing::dump(view->root) : view.error();
        }
        return std::expected<void, std::string>{};
      });
  ASSERT_TRUE(report);
  // The 1 and the 2 show one call per render; a second call within a render would skip a number.
  EXPECT_EQ(out, R"(text{"render ","1"}text{"render ","2"})");
  // A failed render keeps the handlers of the last good one.
  std::vector<std::size_t> kept;
  // Only the second render fails, for want of on_click. The first and third are good and register
  // one handler each.
  auto kept_report = run_visual_with(
      "local n = 0 local f = function() end return function() n += 1 "
      "if n == 2 then return ui.button { label = 'x' } end return ui.button { label = 'x', on_click = f } end",
      7, nullptr, nullptr, RunOptions{.clock = rt::system_clock()}, [&](VisualRuntime& runtime, VisualReport&) {
        auto first = render_view(runtime);
        kept.push_back(runtime.handler_table.size());
        // This render fails part way, so its handlers must not take the place of the earlier ones:
        // the view still on show refers to those by number.
        auto second = render_view(runtime);
        EXPECT_FALSE(second);
        kept.push_back(runtime.handler_table.size());
        auto third = render_view(runtime);
        EXPECT_TRUE(third);
        // A good render replaces the table instead of adding to it; otherwise this would be 2.
        kept.push_back(runtime.handler_table.size());
        return std::expected<void, std::string>{};
      });
  ASSERT_TRUE(kept_report);
  // One handler after each render. A 0 in the middle would mean that the failed render had emptied
  // the table.
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 1, 1}));
}

}  // namespace
}  // namespace tessarin::visuals
