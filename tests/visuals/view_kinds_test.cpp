// The node kinds beyond layout: text with spans, stats, tables, charts,
// controls, links, and the canvas, scene and shader nodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "view_dump.hpp"

namespace tessarin::visuals {
namespace {

using testing::view_of;

// One row: a Lua script and the exact text view_of must give for it. A built view gives its dump
// and a failed one gives "error: " and the message, so good and failing scripts share one table.
struct Case {
  const char* script;
  // Owns its text, because some rows join strings at run time, such as the 8000-character ones. A
  // bare pointer into those temporaries would dangle once the row is built.
  std::string expected;
};

// Uses EXPECT, not ASSERT, so a failing row does not hide the rows after it. The script is
// streamed because all rows report from this same line, and only the script tells which one
// failed.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(view_of(c.script), c.expected) << c.script;
}

// The dump shortens the plain case: one run without settings prints as text"hello", while a second
// run or any setting brings braces. Settings equal to the default are not printed, so size 'md' or
// 'base' and weight 'normal' leave a bare text. A false child is skipped, but a nil ends the list,
// so { 'a', nil, 'b' } keeps only 'a'.
TEST(VisualViewKinds, TextRunsSpansAndTypeSettings) {
  // The ~ delimiter is needed because expected texts hold a closing bracket followed by a quote,
  // as in span(weight=bold)"bold part", which would end a plain raw string. Weights snap to the
  // nearest named step: 449.9 stays regular, 550 is semibold, 650 and 900 are bold. The length
  // limit counts bytes over all runs and spans: 4001 two-byte characters make 8002 and fail, as do
  // 7000 plus 1001 in a span.
  expect_cases({
      {"return ui.text 'hello'", R"~(text"hello")~"},
      {"return ui.text { 'hello' }", R"~(text"hello")~"},
      {"return ui.text { 'Total: ', 42, ' items' }", R"~(text{"Total: ","42"," items"})~"},
      {"return ui.text { 'a', false, 'b' }", R"~(text{"a","b"})~"},
      {"return ui.text { 'a', nil, 'b' }", R"~(text"a")~"},
      {"return ui.text { true, 1.5 }", R"~(text{"true","1.5"})~"},
      {"return ui.text { ui.span { 'bold ', 'part', weight = 700 } }", R"~(text{span(weight=bold)"bold part"})~"},
      {"return ui.text { ui.span { 'x', 3, color = 'accent', mono = true, italic = true } }",
       R"~(text{span(color=accent,mono,italic)"x3"})~"},
      {"return ui.text { 'x', size = 'md' }", R"~(text"x")~"},
      {"return ui.text { 'x', size = 'base' }", R"~(text"x")~"},
      {"return ui.text { 'x', size = '2xl', weight = 500, color = 'muted', mono = true, italic = true, align = 'right', "
       "truncate = true }",
       R"~(text(size=2xl,weight=medium,color=muted,mono,italic,align=end,truncate){"x"})~"},
      {"return ui.text { 'x', weight = 449.9 }", R"~(text"x")~"},
      {"return ui.text { 'x', weight = 650 }", R"~(text(weight=bold){"x"})~"},
      {"return ui.text { 'x', weight = 900 }", R"~(text(weight=bold){"x"})~"},
      {"return ui.text { 'x', weight = 550 }", R"~(text(weight=semibold){"x"})~"},
      {"return ui.text { 'x', weight = 'normal' }", R"~(text"x")~"},
      {"return ui.text { 'x', weight = 'semibold' }", R"~(text(weight=semibold){"x"})~"},
      {"return ui.text { string.rep('a', 8000) }", "text\"" + std::string(8000, 'a') + "\""},
      {"return ui.text { string.rep('a', 4000), string.rep('b', 4000) }",
       "text{\"" + std::string(4000, 'a') + "\",\"" + std::string(4000, 'b') + "\"}"},
      // Failures.
      {"return ui.text { string.rep('a', 8001) }", "error: ui.text is over 8000 characters"},
      {"return ui.text { string.rep('\\195\\169', 4001) }", "error: ui.text is over 8000 characters"},
      {"return ui.text { string.rep('a', 7000), ui.span { string.rep('b', 1001) } }",
       "error: ui.text is over 8000 characters"},
      {"return ui.text { { 'a', 'b' } }", "error: ui.text children must be strings or ui.span { ... }"},
      {"return ui.text { ui.text 'a' }", "error: ui.text children must be strings or ui.span { ... }"},
      {"return ui.text { 'x', weight = 'heavy' }",
       "error: unknown weight 'heavy': use 400-700 or regular, medium, semibold, bold"},
      {"return ui.text { 'x', weight = true }", "error: ui.text 'weight' must be a number or a name"},
      {"return ui.text { ui.span { 'x', weight = {} } }", "error: ui.span 'weight' must be a number or a name"},
      {"return ui.text { 'x', size = 14 }",
       "error: unknown text size '14': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"return ui.text { 'x', size = 'LG' }",
       "error: unknown text size 'LG': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"return ui.text { 'x', mono = 'yes' }", "error: ui.text 'mono' must be true or false"},
  });
}

// Value and label are printed even when empty, while delta and tone appear only when given.
// Numbers are turned into text, so 182 and '182 ms' are both good values, but a table is refused.
TEST(VisualViewKinds, Stats) {
  // The message for an unknown color lists every theme token, so adding or renaming a token
  // changes this row and the matching chart row. A color with an alpha prints as token*alpha, here
  // danger*0.5.
  expect_cases({
      {"return ui.stat {}", "stat(value=,label=)"},
      {"return ui.stat { value = 182, label = 'p95 ms', delta = -12, tone = 'success' }",
       "stat(value=182,label=p95 ms,delta=-12,tone=success)"},
      {"return ui.stat { value = '182 ms', tone = ui.color('danger', 0.5) }",
       "stat(value=182 ms,label=,tone=danger*0.5)"},
      {"return ui.stat { value = {} }", "error: ui.stat 'value' must be a string"},
      {"return ui.stat { tone = 'red' }",
       "error: ui.stat unknown color 'red': colors are theme tokens (text, muted, faint, accent, on-accent, success, "
       "warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and "
       "opaque, light and dark"},
  });
}

// A column left at start turns to end when a number stands in it, so { 'x', 5 } gives A:start and
// B:end. Writing align = 'start' does not prevent this: the column holding 1 still prints as end,
// while center is kept. Without rows there is nothing to go by, and the columns stay at start.
TEST(VisualViewKinds, TablesAlignNumbersAndWrapCells) {
  // A cell that is a list becomes a row with gap 6, a false cell becomes an empty text so that
  // later cells keep their column, and cells past the last column are still built. In the fourth
  // row one column therefore meets four cells. Labels may be numbers or booleans, but a boolean as
  // a cell is refused like any other view child.
  expect_cases({
      {"return ui.table { columns = { 'Region', { label = 'p95', align = 'end' } }, rows = { { 'us-east', 182 } } }",
       R"~(table[Region:start|p95:end]{text"us-east",text"182"})~"},
      {"return ui.table { columns = { 'A', 'B' }, rows = { { 'x', 5 } } }", R"~(table[A:start|B:end]{text"x",text"5"})~"},
      {"return ui.table { columns = { { label = 'A', align = 'start' }, { label = 'B', align = 'center', width = 90 } }, "
       "rows = { { 1, 2 } } }",
       R"~(table[A:end|B:center:90]{text"1",text"2"})~"},
      {"return ui.table { columns = { 'A' }, rows = { { { ui.text 'a', ui.text 'b' }, false, 'c', 'd' } }, hover = false }",
       R"~(table(nohover)[A:start]{row(gap=6){text"a",text"b"},text"",text"c",text"d"})~"},
      {"return ui.table { columns = { 7, true, { label = 3 } } }", "table[7:start|true:start|3:start]"},
      {"return ui.table {}", "table[]"},
      {"return ui.table { rows = 5 }", "error: ui.table 'rows': expected table, got number"},
      {"return ui.table { rows = { 'x' } }", "error: ui.table 'rows': expected table, got string"},
      {"return ui.table { columns = 'A' }", "error: ui.table 'columns': expected table, got string"},
      {"return ui.table { columns = { { label = {} } } }", "error: expected string, got table"},
      {"return ui.table { columns = { { align = 'left', width = 'wide' } } }", "error: expected number, got string"},
      {"return ui.table { columns = { { align = 'diagonal' } } }",
       "error: unknown alignment 'diagonal': use start, center, or end"},
      {"return ui.table { rows = { { true } } }", "error: a view child must be a ui node or a string, not a boolean"},
  });
  // 500 rows build; 501 fail; a wide table meets the node limit first.
  EXPECT_TRUE(view_of("local r = {} for i = 1, 500 do r[i] = { i } end return ui.table { rows = r }").starts_with("table["));
  // One cell per row keeps this far below the node limit, so the row limit is the one that
  // answers.
  EXPECT_EQ(view_of("local r = {} for i = 1, 501 do r[i] = { i } end return ui.table { rows = r }"),
            "error: ui.table has more than 500 rows; summarize or paginate");
  // 500 rows of 8 cells are already 4000 nodes before the table itself is counted, so the node
  // limit is passed before row 501 is reached. The message shows that rows are counted as they are
  // walked, not up front.
  EXPECT_EQ(view_of("local r = {} for i = 1, 501 do r[i] = { 1, 2, 3, 4, 5, 6, 7, 8 } end return ui.table { rows = r }"),
            "error: the view has more than 4000 nodes; summarize or paginate the data");
}

// In the dump the name in angle brackets is the series color, an underscore is a gap and x:y is a
// point. A nil inside values is kept as a gap, so { 3, nil, 5 } prints 3 _ 5, unlike a list of
// view children, which ends at nil.
TEST(VisualViewKinds, ChartsKeepTheirDataWithinLimits) {
  // Default colors go by position and wrap after six. In the eight-series row the seventh names
  // accent yet still uses up its position, so the eighth gets chart2 and not chart1. Height is
  // held to 80-600 and decimals to at most 6 with the fraction dropped (2.7 gives 2), while min =
  // 10 with max = 0 passes through as given. A scatter chart insists on points, but an area chart
  // takes values and points together.
  expect_cases({
      {"return ui.chart { series = { { values = { 1, 2 } } } }", "chart(bar){<chart1>1 2}"},
      {"return ui.chart { type = 'line', x = { 'a', 2 }, series = { { name = 'p50', values = { 3, nil, 5 } } } }",
       "chart(line,x=a/2){p50<chart1>3 _ 5}"},
      {"return ui.chart { type = 'scatter', series = { { points = { { 1, 2 }, { x = 3, y = 4 } } } } }",
       "chart(scatter){<chart1>1:2 3:4}"},
      {"return ui.chart { series = { {values={1}}, {values={1}}, {values={1}}, {values={1}}, {values={1}}, "
       "{values={1}}, {values={1}, color = 'accent'}, {values={'2'}} } }",
       "chart(bar){<chart1>1;<chart2>1;<chart3>1;<chart4>1;<chart5>1;<chart6>1;<accent>1;<chart2>2}"},
      {"return ui.chart { series = { { values = { 1 } } }, height = 20, x_decimals = 9 }",
       "chart(bar,height=80,x_decimals=6){<chart1>1}"},
      {"return ui.chart { series = { { values = { 1 } } }, height = 900, decimals = 2.7, prefix = '$', unit = 'ms' }",
       "chart(bar,height=600,prefix=$,unit=ms,decimals=2){<chart1>1}"},
      {"return ui.chart { series = { { values = { 1 } } }, min = 10, max = 0, stacked = true, horizontal = true, "
       "legend = false, x_unit = 's' }",
       "chart(bar,stacked,horizontal,min=10,max=0,x_unit=s,nolegend){<chart1>1}"},
      {"return ui.chart { type = 'area', series = { { values = { 1 }, points = { { 0, 0 } } } } }",
       "chart(area){<chart1>1 0:0}"},
      // Failures.
      {"return ui.chart { type = 'pie', series = { { values = { 1 } } } }",
       "error: ui.chart has unknown type 'pie': use bar, line, area, or scatter (draw anything else with ui.canvas)"},
      {"return ui.chart {}", "error: ui.chart needs series = { { name = ..., values = { ... } } }"},
      {"return ui.chart { series = {} }", "error: ui.chart needs series = { { name = ..., values = { ... } } }"},
      {"return ui.chart { series = { { name = 'a' } } }", "error: ui.chart needs values in its series"},
      {"return ui.chart { type = 'scatter', series = { { values = { 1 } } } }",
       "error: ui.chart of type scatter needs series with points = { {x, y}, ... }"},
      {"return ui.chart { series = { { values = { 1 }, label = 'x' } } }",
       "error: ui.chart series has no 'label' (it takes name, values, points, color)"},
      {"return ui.chart { series = { { values = { 'a' } } } }", "error: expected number, got string"},
      {"return ui.chart { series = { { values = 3 } } }", "error: expected table, got number"},
      {"return ui.chart { series = { { points = { 5 } } } }", "error: expected table, got number"},
      {"return ui.chart { series = { { points = { { 1 } } } } }", "error: expected number, got nil"},
      {"return ui.chart { series = 'a' }", "error: ui.chart 'series': expected table, got string"},
      {"return ui.chart { series = { 1 } }", "error: ui.chart 'series': expected table, got number"},
      {"return ui.chart { x = 'a', series = { { values = { 1 } } } }", "error: ui.chart 'x': expected table, got string"},
      {"return ui.chart { series = { { values = { 1 }, color = '#ff0000' } } }",
       "error: ui.chart series unknown color '#ff0000': colors are theme tokens (text, muted, faint, accent, "
       "on-accent, success, warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual "
       "reads on glass and opaque, light and dark"},
  });
  // Writes a script whose single series holds the numbers 1 to n. In a bar chart each value is a
  // category, so n meets the limit of 2,000 long before the one on values in a series.
  auto values = [](int n, const char* extra = "") {
    return "local v = {} for i = 1, " + std::to_string(n) + " do v[i] = i end return ui.chart { " + extra +
           "series = { { values = v } } }";
  };
  // Only the start is compared, since the full dump would list all 2000 values.
  EXPECT_TRUE(view_of(values(2000)).starts_with("chart(bar)"));
  EXPECT_EQ(view_of(values(2001)), "error: ui.chart has more than 2,000 categories");
  // Labels count as categories by themselves: the series here has one value, yet 2001 labels fail
  // the chart.
  EXPECT_EQ(view_of("local x = {} for i = 1, 2001 do x[i] = i end return ui.chart { x = x, series = { { values = { 1 } } } }"),
            "error: ui.chart has more than 2,000 categories");
  // Writes a scatter script with n points. Points are not categories, which is why 20,000 of them
  // build where 2,001 values in a bar chart do not.
  auto points = [](int n) {
    return "local p = {} for i = 1, " + std::to_string(n) +
           " do p[i] = { i, i } end return ui.chart { type = 'scatter', series = { { points = p } } }";
  };
  EXPECT_TRUE(view_of(points(20000)).starts_with("chart(scatter)"));
  EXPECT_EQ(view_of(points(20001)), "error: ui.chart has more than 20,000 values in a series");
  // Values and points of one series share its limit: 10,000 points and 10,001 values make 20,001.
  // Neither list is over the limit alone, so counting them apart would let this through.
  EXPECT_EQ(view_of("local p, v = {}, {} for i = 1, 10000 do p[i] = { i, i } v[i] = i end v[10001] = 1 "
                    "return ui.chart { type = 'scatter', series = { { values = v, points = p } } }"),
            "error: ui.chart has more than 20,000 values in a series");
}

// Resident memory of this process, read from /proc.
std::size_t resident_bytes() {
  // The fields of statm are counts of pages: the first is the whole address space, the second the
  // resident part.
  std::ifstream statm("/proc/self/statm");
  // Both start at 0, so a file that cannot be read gives 0 bytes.
  std::size_t size = 0, resident = 0;
  // The total size is read only to get past it to the resident count.
  statm >> size >> resident;
  // The page size is asked of the system because it differs between machines, and the
  // multiplication is done in size_t.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A script's view, and how much the process's resident memory grew while
// it ran. Under the sanitizers freed memory stays resident for a while, so
// the growth holds all the run allocated, the script's own tables too.
struct Grown {
  // What view_of gave for the script, either a dump or an "error: " text.
  std::string view;
  // Growth in bytes, 0 when the process ended up no larger than it began.
  std::size_t bytes = 0;
};
// Measures the whole process, not just the view, so whatever else allocates between the two
// readings counts too. The result is an upper figure to hold against a generous bound, not an
// exact cost.
Grown growth_of(const std::string& script) {
  const std::size_t before = resident_bytes();
  // The script must run between the two readings. bytes keeps its default here and is set once the
  // second reading is in.
  Grown out{view_of(script)};
  const std::size_t after = resident_bytes();
  // The sizes are unsigned, so a process that shrank would wrap to a huge number. With before at
  // 50 and after at 45 the minimum is 45, and the growth is 0.
  out.bytes = after - std::min(before, after);
  return out;
}
// 32 MiB, or 33,554,432 bytes. At eight bytes a number, 1000 copies of a 20,000-value series would
// take 160 MB, so a reader that copies before it counts lands far above this, while the scripts'
// own tables must fit below it.
constexpr std::size_t memory_bound = std::size_t{32} << 20;

// One series table listed again and again costs Lua a slot per listing and
// would cost a full copy each once read: the series and their values are
// counted before they are copied, so the chart fails at once, holding little.
TEST(VisualViewKinds, ChartSeriesAddUpToALimitCountedBeforeTheyAreCopied) {
  // Script prefixes without a return: they only define v or p, and repeated() adds the rest. The
  // trailing space keeps the two pieces apart. 20,000 is exactly what one series may hold, so only
  // the sum over series can fail.
  const std::string values = "local v = {} for i = 1, 20000 do v[i] = i end ";
  const std::string points = "local p = {} for i = 1, 20000 do p[i] = { i, i } end ";
  // Writes a script that lists one table s many times. Each entry is a reference, so the script
  // itself stays small however large the chart would be once every listing is read out.
  auto repeated = [](const std::string& series, int times, const char* type = "bar") {
    return "local s = " + series + " local list = {} for i = 1, " + std::to_string(times) +
           " do list[i] = s end return ui.chart { type = '" + type + "', series = list }";
  };
  // The sum may reach the limit but not pass it: 5 listings of 20,000 values make 100,000 and
  // build, 6 make 120,000 and fail.
  const std::string too_many = "error: ui.chart has more than 100,000 values across its series";
  const std::string too_many_series = "error: ui.chart has more than 1,000 series";
  // 1000 series of one value are far below the limit on values, so this row and the next test the
  // series count alone.
  EXPECT_TRUE(view_of(repeated("{ values = { 1 } }", 1000)).starts_with("chart(bar){<chart1>1;"));
  EXPECT_EQ(view_of(repeated("{ values = { 1 } }", 1001)), too_many_series);
  // Empty series count as well. The count is checked before a series is asked for its values, or
  // this would report missing values instead.
  EXPECT_EQ(view_of(repeated("{}", 1001)), too_many_series);
  // Five listings of 20,000 points land exactly on 100,000, the largest chart that builds.
  EXPECT_TRUE(view_of(points + repeated("{ points = p }", 5, "scatter")).starts_with("chart(scatter){<chart1>1:1 "));
  EXPECT_EQ(view_of(points + repeated("{ points = p }", 6, "scatter")), too_many);
  // Values and points count together.
  const std::string halves = "local v, p = {}, {} for i = 1, 10000 do v[i] = i p[i] = { i, i } end ";
  // Each series holds 10,000 values and 10,000 points, exactly its own limit, and five of them
  // make exactly 100,000. The 10,000 values are also well past 2,000, yet the chart builds, so the
  // category limit does not apply to this scatter chart. The dump puts a series' values before its
  // points.
  EXPECT_TRUE(view_of(halves + repeated("{ values = v, points = p }", 5, "scatter"))
                  .starts_with("chart(scatter){<chart1>1 2 "));
  // The sixth listing brings the sum to 120,000. Counting only values or only points would give
  // 60,000 and miss it.
  EXPECT_EQ(view_of(halves + repeated("{ values = v, points = p }", 6, "scatter")), too_many);
  // A series over its own limit fails as such, whatever the others hold.
  EXPECT_EQ(view_of(values + "v[20001] = 1 " + repeated("{ values = v }", 3)),
            "error: ui.chart has more than 20,000 values in a series");
  // An earlier series' own failure still comes first.
  EXPECT_EQ(view_of(values + "return ui.chart { series = { { values = { 'a' } }, { values = v }, { values = v }, "
                             "{ values = v }, { values = v }, { values = v }, { values = v } } }"),
            "error: expected number, got string");

  // Warmed up, then the repeated table: far more values than memory holds.
  EXPECT_EQ(view_of(values + repeated("{ values = v }", 6)), too_many);
  // Scripts with the failure each must give. The first two would expand to 20 million values or
  // points. The third breaks both limits and must report the number of series, which shows that
  // this count is checked before any values are added up.
  const std::vector<std::pair<std::string, std::string>> attacks = {
      {values + repeated("{ values = v }", 1000), too_many},
      {points + repeated("{ points = p }", 1000, "scatter"), too_many},
      {values + repeated("{ values = v }", 200000), too_many_series},
      {repeated("{}", 200000), too_many_series},
  };
  // Both checks are needed: the message alone could also come from a reader that copied everything
  // first and counted afterwards.
  for (const auto& [script, failure] : attacks) {
    const auto grown = growth_of(script);
    EXPECT_EQ(grown.view, failure);
    // Holds only while the counting comes before the copying. The figure includes the script's own
    // list, up to 200,000 slots, so the bound leaves room for that.
    EXPECT_LT(grown.bytes, memory_bound) << script;
  }
}

// Labels past the category limit are not kept: half a million of them cost
// Lua its list and nothing more.
TEST(VisualViewKinds, ChartLabelsPastTheLimitAreNotKept) {
  // Every entry is the same string, so Lua stores it once and the list holds 500,000 references. A
  // reader that made its own copy of each label before checking the limit would add its memory on
  // top.
  const auto grown = growth_of("local x = {} for i = 1, 500000 do x[i] = 'label' end "
                               "return ui.chart { x = x, series = { { values = { 1 } } } }");
  // The same message as for 2001 labels: the size of the excess does not matter.
  EXPECT_EQ(grown.view, "error: ui.chart has more than 2,000 categories");
  EXPECT_LT(grown.bytes, memory_bound);
}

// h0 is the number the handler got when it was registered. A control without its handler fails the
// build, since it could do nothing when used. Tabs start on the first option when no value is
// given, but a value that is not among the options, like 'z', is kept as it is.
TEST(VisualViewKinds, ControlsAndLinks) {
  expect_cases({
      {"return ui.button { label = 'Go', on_click = print }", "button(Go,click=h0)"},
      {"return ui.button { label = 'Go', on_click = print, primary = true }", "button(Go,click=h0,primary)"},
      {"return ui.tabs { options = { 'p95', 'p99' }, on_change = print }", "tabs(p95/p99,value=p95,change=h0)"},
      {"return ui.tabs { options = { 1, 2 }, value = 2, on_change = print }", "tabs(1/2,value=2,change=h0)"},
      {"return ui.tabs { options = { 'a' }, value = 'z', on_change = print }", "tabs(a,value=z,change=h0)"},
      {"return ui.toggle { on_change = print }", "toggle(label=,off,change=h0)"},
      {"return ui.toggle { label = 'Live', value = true, on_change = print }", "toggle(label=Live,on,change=h0)"},
      {"return ui.slider { on_change = print }", "slider(0..1,value=0,change=h0)"},
      {"return ui.slider { min = 5, max = 1, value = 3, on_change = print }",
       // 5 + epsilon rounds back to 5 in double precision.
       "slider(5..5,value=5,change=h0)"},
      {"return ui.slider { min = 0, max = 10, value = 12, step = -1, on_change = print }",
       "slider(0..10,value=10,change=h0)"},
      {"return ui.slider { min = 0, max = 10, value = '4', step = 0/0, on_change = print }",
       "slider(0..10,value=4,change=h0)"},
      {"return ui.slider { min = 0, max = 0/0, on_change = print }", "slider(0..2.2204460492503131e-16,value=0,change=h0)"},
      {"return ui.slider { label = 'Rate', min = 1, max = 9, step = 0.5, on_change = print, unit = '%', decimals = 1 }",
       "slider(label=Rate,1..9,value=1,step=0.5,change=h0,unit=%,decimals=1)"},
      {"return ui.link { url = 'https://example.com' }", "link(https://example.com,https://example.com)"},
      {"return ui.link { url = 'http://x.test/a', label = 'Docs' }", "link(Docs,http://x.test/a)"},
      // Failures.
      {"return ui.button { label = 'Go' }", "error: ui.button needs on_click = function(...) end"},
      {"return ui.button { label = 'Go', on_click = 'go' }", "error: ui.button 'on_click' must be a function"},
      {"return ui.tabs { options = {}, on_change = print }", "error: ui.tabs needs options = { ... }"},
      {"return ui.tabs { on_change = print }", "error: ui.tabs needs options = { ... }"},
      {"return ui.tabs { options = { 'a' } }", "error: ui.tabs needs on_change = function(...) end"},
      {"return ui.toggle {}", "error: ui.toggle needs on_change = function(...) end"},
      {"return ui.toggle { value = 1, on_change = print }", "error: ui.toggle 'value' must be true or false"},
      {"return ui.slider {}", "error: ui.slider needs on_change = function(...) end"},
      {"return ui.slider { min = 0/0, on_change = print }", "error: ui.slider 'min' must be a number, not NaN"},
      {"return ui.slider { min = 'low', on_change = print }", "error: ui.slider 'min': expected number, got string"},
      {"return ui.link { label = 'x' }", "error: ui.link needs url"},
      {"return ui.link { url = 'example.com' }", "error: ui.link url must be http(s)"},
      {"return ui.link { url = 'HTTPS://example.com' }", "error: ui.link url must be http(s)"},
      {"return ui.link { url = 'mailto:a@b.c' }", "error: ui.link url must be http(s)"},
      {"return ui.link { url = 'ftp://x' }", "error: ui.link url must be http(s)"},
  });
}

// Height is required and then held to 40-720, so 10 becomes 40 and 2000 becomes 720. A scene
// starts with camera 0.6/0.45/1 and a shader with 0/0/1. Their defaults differ too, and the dump
// prints only departures: a scene orbits unless told not to (noorbit), while a shader is animated
// unless stopped (still) and orbits only on request.
TEST(VisualViewKinds, CanvasSceneAndShaderNodes) {
  // Pitch is held to 1.5 either way, spin to 3 either way, bloom to at most 3 and zoom to at least
  // 0.2, while yaw is free. For a shader, blend wins over transparent: 'additive' with transparent
  // = true still gives light. Without blend, transparent picks alpha or opaque, and with neither
  // it is light. Inputs print sorted by name, _x2 before amount before speed, because Lua gives
  // table fields in no fixed order and the dump must be stable.
  expect_cases({
      {"return ui.canvas { height = 10, draw = print }", "canvas(height=40,draw=h0)"},
      {"return ui.canvas { height = 2000, draw = print, animate = true, on_click = print }",
       "canvas(height=720,draw=h0,animate,click=h1)"},
      {"return ui.scene { height = 320, draw = print }", "scene(height=320,draw=h0,camera=0.6/0.45/1)"},
      {"return ui.scene { height = 320, draw = print, camera = { pitch = 2 } }",
       "scene(height=320,draw=h0,camera=0.6/1.5/1)"},
      {"return ui.scene { height = 320, draw = print, camera = { zoom = 0, yaw = '7' }, spin = 10, orbit = false, "
       "animate = true }",
       "scene(height=320,draw=h0,animate,noorbit,spin=3,camera=7/0.45/0.2)"},
      {"return ui.shader { height = 360, code = 'void mainImage(out vec4 c, in vec2 p) {}' }",
       "shader(height=360,blend=light,camera=0/0/1)"},
      {"return ui.shader { height = 360, code = 's', transparent = true }", "shader(height=360,blend=alpha,camera=0/0/1)"},
      {"return ui.shader { height = 360, code = 's', transparent = false }",
       "shader(height=360,blend=opaque,camera=0/0/1)"},
      {"return ui.shader { height = 360, code = 's', blend = 'additive', transparent = true }",
       "shader(height=360,blend=light,camera=0/0/1)"},
      {"return ui.shader { height = 360, code = 's', inputs = { speed = 2, amount = '0.5', _x2 = 1 } }",
       "shader(height=360,blend=light,camera=0/0/1,_x2=1,amount=0.5,speed=2)"},
      {"return ui.shader { height = 360, code = 's', buffers = { 'a', 'b', 'c', 'd' }, textures = { 't.png' }, "
       "animate = false, orbit = true, spin = -9, bloom = 9, camera = { pitch = -3 } }",
       "shader(height=360,blend=light,still,orbit,spin=-3,bloom=3,camera=0/-1.5/1,buffers=4,textures=t.png)"},
      // Failures.
      {"return ui.canvas { draw = print }",
       "error: ui.canvas needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.canvas { height = 100 }", "error: ui.canvas needs draw = function(...) end"},
      {"return ui.scene { height = 100 }", "error: ui.scene needs draw = function(...) end"},
      {"return ui.scene { draw = print }",
       "error: ui.scene needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.scene { height = 100, draw = print, camera = { yaw = {} } }", "error: expected number, got table"},
      {"return ui.scene { height = 100, draw = print, camera = 1 }", "error: ui.scene 'camera': expected table, got number"},
      {"return ui.shader { height = 100 }",
       "error: ui.shader needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)"},
      {"return ui.shader { height = 100, code = 5 }", "error: ui.shader 'code' must be a string of GLSL"},
      {"return ui.shader { code = 's' }",
       "error: ui.shader needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.shader { height = 100, code = 's', blend = 'screen' }",
       "error: ui.shader 'blend' is \"alpha\", \"light\", or \"opaque\""},
      {"return ui.shader { height = 100, code = 's', buffers = { 1 } }",
       "error: ui.shader 'buffers' is a list of GLSL strings"},
      {"return ui.shader { height = 100, code = 's', buffers = { 'a', 'b', 'c', 'd', 'e' } }",
       "error: ui.shader takes at most 4 buffers"},
      {"return ui.shader { height = 100, code = 's', textures = { {} } }",
       "error: ui.shader 'textures' is a list of asset names"},
      {"return ui.shader { height = 100, code = 's', textures = { 'a', 'b', 'c', 'd', 'e' } }",
       "error: ui.shader takes at most 4 textures"},
      {"return ui.shader { height = 100, code = 's', inputs = { a = 'x' } }",
       "error: ui.shader 'inputs' maps names to numbers"},
      {"return ui.shader { height = 100, code = 's', inputs = { [true] = 1 } }",
       "error: ui.shader 'inputs' maps names to numbers"},
      {"return ui.shader { height = 100, code = 's', inputs = { iTime = 1 } }",
       "error: ui.shader input 'iTime' is not a usable GLSL name"},
      {"return ui.shader { height = 100, code = 's', inputs = { gl_x = 1 } }",
       "error: ui.shader input 'gl_x' is not a usable GLSL name"},
      {"return ui.shader { height = 100, code = 's', inputs = { tessarin_t = 1 } }",
       "error: ui.shader input 'tessarin_t' is not a usable GLSL name"},
      {"return ui.shader { height = 100, code = 's', inputs = { ['2x'] = 1 } }",
       "error: ui.shader input '2x' is not a usable GLSL name"},
      {"return ui.shader { height = 100, code = 's', inputs = { [3] = 1 } }",
       "error: ui.shader input '3' is not a usable GLSL name"},
      {"return ui.shader { height = 100, code = 's', inputs = { ['caf\\195\\169'] = 1 } }",
       "error: ui.shader input 'caf\xC3\xA9' is not a usable GLSL name"},
  });
  // Writes a shader script with n inputs named v1 to vn. All the names are usable, so only their
  // number can fail it.
  auto inputs = [](int n) {
    return "local i = {} for k = 1, " + std::to_string(n) +
           " do i['v' .. k] = k end return ui.shader { height = 100, code = 's', inputs = i }";
  };
  // The inputs print sorted by name, so v10 would come before v2. Comparing just the start avoids
  // spelling that out.
  EXPECT_TRUE(view_of(inputs(16)).starts_with("shader(")) << view_of(inputs(16));
  EXPECT_EQ(view_of(inputs(17)), "error: ui.shader takes at most 16 inputs");
  // The name check is called directly here for edge cases that the scripts above do not cover.
  EXPECT_FALSE(is_usable_input_name(""));
  EXPECT_FALSE(is_usable_input_name("iChannelResolution"));
  // Names are refused one by one, not by the leading i: with at most 4 textures the channels run
  // from 0 to 3, so iChannel4 is free for an input.
  EXPECT_TRUE(is_usable_input_name("iChannel4"));
  // GLSL reserves the prefix gl_ in lower case only, and the check is case-sensitive in the same
  // way.
  EXPECT_TRUE(is_usable_input_name("Gl_x"));
}

}  // namespace
}  // namespace tessarin::visuals
