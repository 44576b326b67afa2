// The test run: renders, draws and every control played once before a visual
// is stored, with the first failure named after what was being done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stepping_clock.hpp"
#include "view_dump.hpp"
#include "visuals/test_run/test_run.hpp"
#include "visuals/views/view_tree.hpp"

namespace tessarin::visuals {
namespace {

using testing::frozen_clock;

// The descriptions of the probes the first tree yields.
std::vector<std::string> probes_of(const std::string& script) {
  std::vector<std::string> out;
  // The probes are collected inside the callback, where the runtime needed for rendering is at
  // hand.
  auto report = run_visual_with(script, 7, nullptr, nullptr, frozen_clock(), [&](VisualRuntime& runtime, VisualReport&) {
    auto view = render_view(runtime);
    if (!view) {
      out.push_back("error: " + view.error());
      // A failed render becomes a line of the result and the callback still succeeds, so the same
      // error isn't added again after the run.
      return std::expected<void, std::string>{};
    }
    for (const auto& probe : collect_probes(view->root)) {
      std::string line = probe.description + " @";
      // A path lists child positions from the root, counted from zero: "1 0" is the first child of
      // the root's second child.
      for (auto position : probe.path) line += " " + std::to_string(position);
      out.push_back(line);
    }
    return std::expected<void, std::string>{};
  });
  if (!report) out.push_back("error: " + report.error());
  return out;
}

// Puts the counts and the printed lines into one string, so a case checks how many controls were
// played and in what order their handlers ran.
std::string outcome_of(const std::string& script, RunOptions options = frozen_clock()) {
  auto report = run_visual(script, 7, nullptr, nullptr, std::move(options));
  if (!report) return "error: " + report.error();
  std::string out = "nodes " + std::to_string(report->nodes) + " handlers " + std::to_string(report->handlers);
  for (const auto& line : report->printed) out += " | " + line;
  return out;
}

// A parent's probe comes before those of its children, as with the row at 1 and its toggle at 1 0.
TEST(TestRunProbes, ControlsInTreeOrderWithTheirArguments) {
  // Tabs try the other options first and the current one last, so p95 ends up selected again. A
  // slider goes to its maximum, then its minimum, and is called "a slider" when it has no label.
  // The link yields no probe.
  EXPECT_EQ(probes_of(R"lua(
return function()
  return ui.column {
    ui.tabs { options = { "p50", "p95", "p99" }, value = "p95", on_change = print },
    ui.row { on_click = print,
      ui.toggle { label = "Live", value = true, on_change = print },
      ui.slider { label = "Speed", min = 0, max = 10, value = 3, on_change = print },
    },
    ui.slider { value = 0.5, on_change = print },
    ui.button { label = "Save", on_click = print },
    ui.link { label = "Docs", url = "https://example.com" },
  }
end)lua"),
            (std::vector<std::string>{
                "selecting tab 'p50' @ 0", "selecting tab 'p99' @ 0", "selecting tab 'p95' @ 0",
                "clicking a row @ 1", "switching 'Live' @ 1 0", "moving 'Speed' to its maximum @ 1 1",
                "moving 'Speed' to its minimum @ 1 1", "moving a slider to its maximum @ 2",
                "moving a slider to its minimum @ 2", "pressing 'Save' @ 3"}));
}

// Cells are numbered across the rows and column titles take no position. With two columns, 'one'
// is at 0 * 2 + 1 = 1 and 'two' at 1 * 2 + 0 = 2.
TEST(TestRunProbes, TableCellsAreChildrenRowAfterRow) {
  EXPECT_EQ(probes_of(R"lua(
return function()
  return ui.table { columns = { "a", "b" }, rows = {
    { "x", ui.button { label = "one", on_click = print } },
    { ui.button { label = "two", on_click = print }, "y" } } }
end)lua"),
            (std::vector<std::string>{"pressing 'one' @ 1", "pressing 'two' @ 2"}));
}

// The expected text holds node count, handler count and prints, so a control played twice, skipped
// or out of order shows up.
TEST(TestRun, ReportsCountsAndReplaysInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  // In the first case the column, 'a', row, 'b', grid, 'c', table, 'd' and 'e' make 9 nodes; the
  // title 'x' is not counted. Where a button removes the others, the count stays at the first
  // tree's 3 although the later tree has 2. Skipped probes add nothing to the handlers. A canvas
  // without animate is drawn at time 0 with the pointer in the middle, 640 / 2 and 50 / 2; animate
  // adds a draw at 1.5. Canvases are drawn again after a control, so their errors then carry both
  // prefixes.
  std::vector<Case> cases{
      {"no controls: one render, every node counted",
       "return function() return ui.column { 'a', ui.row { 'b', ui.grid { 'c' } }, "
       "ui.table { columns = { 'x' }, rows = { { 'd' }, { 'e' } } } } end",
       "nodes 9 handlers 0"},
      {"tabs replayed and back where they started",
       "local s = ui.state { v = 'p95' } return function() return ui.tabs { options = { 'p50', 'p95', 'p99' }, "
       "value = s.v, on_change = function(v) s.v = v print(v) end } end",
       "nodes 1 handlers 3 | p50 | p99 | p95"},
      {"toggle switched off, slider to its ends",
       "return function() return ui.column { ui.toggle { label = 'On', value = true, on_change = print }, "
       "ui.slider { min = 0, max = 10, on_change = print } } end",
       "nodes 3 handlers 3 | false | 10 | 0"},
      {"a button and a slider are three probes",
       "return function() return ui.row { ui.button { label = 'b', on_click = function() end }, "
       "ui.slider { on_change = function() end } } end",
       "nodes 3 handlers 3"},
      {"thirty buttons: only the first 24 are played",
       "return function() local t = {} for i = 1, 30 do t[i] = ui.button { label = 'b' .. i, on_click = function() "
       "end } end return ui.column(t) end",
       "nodes 31 handlers 24"},
      {"a probe whose control went away is skipped, not counted",
       "local s = ui.state { gone = false } return function() if s.gone then return ui.column { 'x' } end "
       "return ui.column { ui.button { label = 'a', on_click = function() s.gone = true end }, "
       "ui.button { label = 'b', on_click = print } } end",
       "nodes 3 handlers 1"},
      {"a probe reaching a node without a handler is skipped",
       "local s = ui.state { n = 0 } return function() if s.n > 0 then return ui.column { 'a', 'b' } end "
       "return ui.column { ui.button { label = 'a', on_click = function() s.n = 1 end }, "
       "ui.button { label = 'b', on_click = print } } end",
       "nodes 3 handlers 1"},
      {"a button whose handler fails",
       "return function()\n return ui.button { label = 'Save', on_click = function()\n\n\n\n\n error('no disk') end }"
       "\nend",
       "error: after pressing 'Save': visual:7: no disk"},
      {"a handler that makes the next render fail",
       "local s = ui.state { bad = false } return function()\n if s.bad then error('render broke') end\n return "
       "ui.toggle { label = 'Bad', on_change = function(v) s.bad = v end } end",
       "error: after switching 'Bad': visual:2: render broke"},
      {"animated canvas failing at 1.5",
       "return function() return ui.canvas { height = 50, animate = true, draw = function(g, w, h, t)\n"
       " if t == 1.5 then error('late') end end } end",
       "error: in a canvas draw: visual:2: late"},
      {"the same canvas not animated passes",
       "return function() return ui.canvas { height = 50, draw = function(g, w, h, t)\n"
       " if t == 1.5 then error('late') end end } end",
       "nodes 1 handlers 0"},
      {"the canvas gets the test width, height and pointer",
       "return function() return ui.canvas { height = 50, draw = function(g, w, h, t) print(w, h, t, "
       "g.pointer.x, g.pointer.y) end } end",
       "nodes 1 handlers 0 | 640\t50\t0\t320\t25"},
      {"a canvas failing only after a control",
       "local s = ui.state { n = 0 } return function() return ui.column { ui.button { label = 'More', "
       "on_click = function() s.n = s.n + 1 end },\n ui.canvas { height = 20, draw = function()\n"
       " if s.n > 0 then error('drew ' .. s.n) end end } } end",
       "error: after pressing 'More': in a canvas draw: visual:3: drew 1"},
      {"a shader texture that is not an asset",
       "return function() return ui.shader { height = 100, code = 'void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }', "
       "textures = { 'noise.png' } } end",
       "error: shader textures: no asset named 'noise.png' (pass files in show_visual's assets)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.script), c.expected) << c.name;
}

// The script's loop has no exit, so this test ends only if the draw is interrupted from outside
// the script.
TEST(TestRun, ACanvasDrawThatNeverEndsFailsOnItsBudget) {
  // Each clock read moves time on by 1 ms, so the draw's 60 ms run out fast.
  testing::SteppingClock stepping;
  // The counter inside the clock is atomic and can't be copied, so the options must refer to this
  // object, which has to live until the run is over.
  RunOptions options{.clock = stepping};
  auto outcome = outcome_of("return function() return ui.canvas { height = 10, draw = function() while true do end "
                            "end } end",
                            options);
  // The prefix shows that the failure came from the draw and not from the first render; the
  // budget's own wording is left open.
  EXPECT_TRUE(outcome.starts_with("error: in a canvas draw: ")) << outcome;
}

}  // namespace
}  // namespace tessarin::visuals
