// The canvas Graphics object: its shapes and point lists, the per-frame
// limits, the pointer, and a Graphics kept past its draw.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "view_dump.hpp"

namespace tessarin::visuals {
namespace {

using testing::draw_of;
using testing::shapes_of;

// The script stays on one line, so failures in the body are reported at "visual:1:". The body can
// use g, w, h and t by name.
std::string canvas(const std::string& body) {
  return "return ui.canvas { height = 100, draw = function(g, w, h, t) " + body + " end }";
}

// The shapes `body` records, or its failure.
std::vector<std::string> shapes(const std::string& body) {
  // A failure becomes the single entry "error: ...", in place of the shapes recorded before it, so
  // a table row can expect either outcome through the same comparison.
  auto result = draw_of(canvas(body));
  if (!result.error.empty()) return {"error: " + result.error};
  return shapes_of(result.frame);
}

// Gives the points of one recorded shape. A failed draw marks the test as failed, and a missing
// shape or a text gives an empty list, so callers that index the result assert its size first.
std::vector<Point> points_of(const std::string& body, std::size_t shape = 0) {
  auto result = draw_of(canvas(body));
  EXPECT_EQ(result.error, "") << body;
  if (result.frame.shapes.size() <= shape) return {};
  return std::visit(
      [](const auto& s) -> std::vector<Point> {
        // The visitor is instantiated for each shape type. The branch not taken is discarded at
        // compile time, so TextShape needs no points member.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TextShape>) {
          return {};
        } else {
          return s.points;
        }
      },
      result.frame.shapes[shape]);
}

using Shapes = std::vector<std::string>;

// The number in brackets is the shape's point count, which makes the curve rows checks of the
// segment formula too. A circle of radius 10 has 19 points, one fewer than the open arc of the
// same sweep, because its closing point is not repeated.
TEST(VisualGraphics, ShapesAndTheirStyles) {
  struct Row {
    const char* body;
    Shapes expected;
  };
  // Rules the rows fix: an odd trailing number in a flat list is dropped; a polyline under two
  // points or a polygon under three records nothing; `color` fills a rect unless `fill` is given,
  // and then colors the outline. The arc of radius 40 has 20 points; filling it adds the centre
  // (21), while an inner radius of 20 adds 15 points instead (35). An inner radius of zero or less
  // still gives the pie.
  std::vector<Row> rows = {
      {"g:line(0, 0, 10, 10)", {"stroke<text>w1[2]"}},
      {"g:line(0, 0, 10, 10, { fill = 'accent' })", {"stroke<accent>w1[2]"}},
      // Numbers outside point lists are recorded as they come, beyond single precision too.
      {"g:line(0, 0, 1e300, 0/0, { width = 0/0 })", {"stroke<text>wNaN[2]"}},
      {"g:circle(1e300, -1e300, 1e300)", {"fill<text>[160]"}},
      {"g:text(1e300, 0, 'x', { weight = 1e300 })", {"text(weight=bold)\"x\"@inf,0"}},
      {"g:line('1', 0, 10, 10, { color = 'muted', width = 3, dash = 4 })", {"stroke<muted>w3d4[2]"}},
      {"g:polyline({ 1, 2, 3, 4, 5 }, {})", {"stroke<text>w1[2]"}},
      {"g:polyline({ 1, 2 })", {}},
      {"g:polyline({})", {}},
      {"g:polyline({ { 0, 0 }, { 1, 1 }, { 2, 0 } }, { stroke = 'border' })", {"stroke<border>w1[3]"}},
      {"g:polygon({ { 0, 0 }, { 10, 0 } })", {}},
      {"g:polygon({ 0, 0, 10, 0, 10, 10 })", {"fill<text>[3]"}},
      {"g:polygon({ 0, 0, 10, 0, 10, 10 }, { fill = 'muted', stroke = 'border' })",
       {"fill<muted>[3]", "closed stroke<border>w1[3]"}},
      {"g:rect(0, 0, 10, 10, { color = 'accent' })", {"fill<accent>[4]"}},
      {"g:rect(0, 0, 10, 10, { fill = 'muted', color = 'accent' })", {"fill<muted>[4]", "closed stroke<accent>w1[4]"}},
      {"g:rect(0, 0, 10, 10, { stroke = 'border' })", {"closed stroke<border>w1[4]"}},
      {"g:rect(0, 0, 10, 10, { alpha = 0.3 })", {"fill<text*0.3>[4]"}},
      {"g:rect(0, 0, 20, 10, { radius = 100 })", {"fill<text>[32]"}},
      {"g:rect(0, 0, 20, 10, { radius = 0.2 })", {"fill<text>[4]"}},
      {"g:rect(0, 0, 20, 10, { radius = 0/0 })", {"fill<text>[4]"}},
      {"g:rect(0, 0, 0/0, 0/0, { radius = 4 })", {}},
      {"g:circle(0, 0, 10)", {"fill<text>[19]"}},
      {"g:circle(0, 0, -10)", {"fill<text>[19]"}},
      {"g:circle(0, 0, 0.5)", {"fill<text>[6]"}},
      {"g:circle(0, 0, 100)", {"fill<text>[62]"}},
      {"g:circle(0, 0, 1000)", {"fill<text>[160]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2)", {"stroke<text>w1[20]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2, { color = 'accent' })", {"stroke<accent>w1[20]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2, { fill = 'accent' })", {"fill<accent>[21]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2, { fill = 'accent', inner = 20 })", {"fill<accent>[35]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2, { inner = -5 })", {"fill<text>[21]"}},
      {"g:arc(50, 50, 40, 0, math.pi / 2, { inner = 0 })", {"fill<text>[21]"}},
      {"g:text(0, 0, nil)", {}},
      {"g:text(0, 0, '')", {}},
      {"g:text(0, 0, 'a\\nb')", {"text\"a b\"@0,0"}},
      {"g:text(5, 6, 3.14159)", {"text\"3.1416\"@5,6"}},
      {"g:text(0, 0, true)", {"text\"true\"@0,0"}},
      {"g:text(0, 0, 'x', { weight = true })", {"text\"x\"@0,0"}},
      {"g:text(0, 0, 'x', { weight = 600 })", {"text(weight=semibold)\"x\"@0,0"}},
      {"g:text(0, 0, 'x', { size = 'lg', weight = 'bold', color = 'accent', mono = 1, align = 'center', "
       "baseline = 'bottom' })",
       {"text(size=lg,weight=bold,color=accent,mono,align=center,baseline=end)\"x\"@0,0"}},
      {"g:text(0, 0, w .. 'x' .. h .. '@' .. t .. ' ' .. g.width .. 'x' .. g.height .. '@' .. g.time)",
       {"text\"400x100@1.5 400x100@1.5\"@0,0"}},
  };
  // The script body is streamed so that a failing row can be told from the others.
  for (const auto& row : rows) EXPECT_EQ(shapes(row.body), row.expected) << row.body;
}

// Argument numbers count the Graphics object itself as #1, so the third number of g:line is #4.
// Values inside a point list are reported under the list's number, #2. Bad values in the options
// table carry no argument number.
TEST(VisualGraphics, FailuresNameTheMethodAndArgument) {
  // Begins with the quote that closes the rejected color's name, so a row appends it directly
  // after "unknown color 'pink".
  const std::string unknown_tail =
      "': colors are theme tokens (text, muted, faint, accent, on-accent, success, warning, danger, border, chart1, "
      "chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and opaque, light and dark";
  struct Row {
    const char* body;
    std::string error;
  };
  // 1e39 is finite as a Lua number but exceeds single precision, so a point list refuses it just
  // as it does 1/0. A weight given as the string '600' is taken as a name and not converted,
  // unlike the coordinate '1' that g:line accepts.
  std::vector<Row> rows = {
      {"g:polyline({ 0, 0, 0/0, 1 })", "a point is NaN or infinite"},
      {"g:polygon({ { 0, 0 }, { 1e39, 0 }, { 1, 1 } })", "a point is NaN or infinite"},
      {"g:polygon({ { 0, 0 }, { 1/0, 0 }, { 1, 1 } })", "a point is NaN or infinite"},
      {"g:polygon({ { 0, 0 }, 5 })", "bad argument #2 to 'Graphics.polygon' (expected table, got number)"},
      {"g:polygon({ { 0, 'a' }, { 1, 1 }, { 2, 2 } })", "bad argument #2 to 'Graphics.polygon' (expected number, got string)"},
      {"g:polyline({ 1, 2, 'x', 4 })", "bad argument #2 to 'Graphics.polyline' (expected number, got string)"},
      {"g:polyline(5)", "bad argument #2 to 'Graphics.polyline' (expected table, got number)"},
      {"g:line(0, 0, 'a', 1)", "bad argument #4 to 'Graphics.line' (expected number, got string)"},
      {"g:line(0, 0, 1)", "bad argument #5 to 'Graphics.line' (expected number, got no value)"},
      {"g:line(0, 0, 1, 1, 5)", "bad argument #6 to 'Graphics.line' (expected table, got number)"},
      {"g:circle(0, 0, {})", "bad argument #4 to 'Graphics.circle' (expected number, got table)"},
      {"g.line(0, 0, 1, 1)", "bad argument #1 to 'Graphics.line' (expected userdata of type 'Graphics')"},
      {"g.rect()", "bad argument #1 to 'Graphics.rect' (missing argument)"},
      {"g:rect(0, 0, 1, 1, { color = 'pink' })", "unknown color 'pink" + unknown_tail},
      {"g:rect(0, 0, 1, 1, { radius = 'round' })", "expected number, got string"},
      {"g:text(0, 0, 'x', { weight = '600' })", "unknown weight '600': use 400-700 or regular, medium, semibold, bold"},
      {"g:text(0, 0, 'x', { size = 2 })",
       "unknown text size '2': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"g:text(0, 0, 'x', { align = 'justify' })", "unknown alignment 'justify': use start, center, or end"},
      {"g:text(0, 0, 'x', { color = '#fff' })", "unknown color '#fff" + unknown_tail},
      {"g.width = 5", "Graphics fields are read-only"},
  };
  for (const auto& row : rows) EXPECT_EQ(shapes(row.body), Shapes{"error: visual:1: " + row.error}) << row.body;
  // What a failing method recorded before its failure stays, and a caught
  // failure lets the draw go on.
  EXPECT_EQ(shapes("g:line(0, 0, 1, 1) pcall(g.polyline, g, { 0/0, 0 }) g:circle(0, 0, 1)"),
            (Shapes{"stroke<text>w1[2]", "fill<text>[6]"}));
}

TEST(VisualGraphics, PointListsAndOutlines) {
  // A negative width is normalised: x 10 and width -4 span 6 to 10, and the corners still start at
  // the smallest x and y.
  auto rect = points_of("g:rect(10, 10, -4, 6)");
  EXPECT_EQ(rect, (std::vector<Point>{{6, 10}, {10, 10}, {10, 16}, {6, 16}}));
  // Nested and flat lists give the same points; raw reads only.
  EXPECT_EQ(points_of("g:polygon({ { 1, 2 }, { 3, 4 }, { 5, 6 } })"), points_of("g:polygon({ 1, 2, 3, 4, 5, 6 })"));
  // The nil in fourth place ends the list, so { 7, 8 } is not reached; the named key x in the
  // first point is ignored.
  EXPECT_EQ(points_of("g:polygon({ { 1, 2, x = 9 }, { 3, 4 }, { 5, 6 }, nil, { 7, 8 } })").size(), 3u);
  // Both metamethods would raise an error if called. The expected result is an empty list and no
  // failure, which holds only while the list is read raw.
  EXPECT_EQ(shapes("local boom = function() error('ran') end "
                   "g:polyline(setmetatable({}, { __index = boom, __len = boom }))"),
            Shapes{});
  // A pie sector ends at the centre; a donut sector returns along the inner arc.
  auto pie = points_of("g:arc(50, 50, 40, 0, math.pi / 2, { fill = 'accent' })");
  ASSERT_EQ(pie.size(), 21u);
  EXPECT_EQ(pie.back(), (Point{50, 50}));
  // Angle 0 points along +x, so the arc starts at (90, 50). Index 19 is its last point, (50, 90),
  // just before the centre.
  EXPECT_NEAR(pie.front().x, 90, 1e-4);
  EXPECT_NEAR(pie[19].y, 90, 1e-4);
  auto donut = points_of("g:arc(50, 50, 40, 0, math.pi / 2, { fill = 'accent', inner = 20 })");
  // 20 points on the outer arc, then 15 on the inner one. The inner arc runs backwards, from (50,
  // 70) to (70, 50), so that the outline does not cross itself.
  ASSERT_EQ(donut.size(), 35u);
  EXPECT_NEAR(donut[20].y, 70, 1e-4);  // the inner arc starts at its end angle
  EXPECT_NEAR(donut.back().x, 70, 1e-4);
  // Rounded corners: four arcs of radius 5, top right first.
  auto rounded = points_of("g:rect(0, 0, 20, 10, { radius = 100 })");
  // The radius of 100 is cut to half the shorter side, 5. Each quarter arc then has 2.5 * sqrt(5 *
  // pi / 2) = 7.0, so 7 segments and 8 points, and four of them make 32. Index 8 therefore opens
  // the second corner.
  ASSERT_EQ(rounded.size(), 32u);
  EXPECT_NEAR(rounded.front().x, 15, 1e-4);
  EXPECT_NEAR(rounded.front().y, 0, 1e-4);
  EXPECT_NEAR(rounded[8].x, 20, 1e-4);
  EXPECT_NEAR(rounded[8].y, 5, 1e-4);
}

// The segment count is 2.5 * sqrt(radius * |sweep|) with the fraction dropped, held between 6 and
// 160. An arc has one point more than it has segments, so 19.8 gives 19 segments and 20 points.
TEST(VisualGraphics, ArcSegmentsFollowTheFormulaAndAreClamped) {
  constexpr float pi = std::numbers::pi_v<float>;
  struct Row {
    float r, a0, a1;
    std::size_t points;
  };
  std::vector<Row> rows = {
      {10, 0, 2 * pi, 20},            // 2.5 * sqrt(10 * 2pi) = 19.8
      {40, 0, pi / 2, 20},            // 19.8
      {1, 0, 0.1f, 7},                // below 6: 6 segments
      {0, 0, pi, 7},                  // a radius below 1 counts as 1
      {1e30f, 0, 2 * pi, 161},        // at most 160 segments
      {10, 0, INFINITY, 161},         // an endless sweep is clamped too
      {NAN, 0, 2 * pi, 7},            // a NaN radius counts as 1
      {10, 0, NAN, 1},                // a NaN sweep gives no segments
      {10, 2 * pi, 0, 20},            // a negative sweep as its size
  };
  for (const auto& row : rows) {
    EXPECT_EQ(arc_points(0, 0, row.r, row.a0, row.a1).size(), row.points) << row.r << " " << row.a1;
  }
  // Angles grow from +x towards +y: a quarter turn from (10, 0) ends at (0, 10).
  auto full = arc_points(0, 0, 10, 0, pi / 2);
  EXPECT_NEAR(full.back().x, 0, 1e-4);
  EXPECT_NEAR(full.back().y, 10, 1e-4);
}

// A text counts as one shape and one point, so loops of texts can fill either limit to an exact
// number.
TEST(VisualGraphics, PerFrameLimitsHoldAtTheEdgeAndOnePast) {
  auto texts = [](int n) { return "for i = 1, " + std::to_string(n) + " do g:text(0, 0, 'x') end"; };
  auto at_limit = draw_of(canvas(texts(40000)));
  EXPECT_EQ(at_limit.error, "");
  EXPECT_EQ(at_limit.frame.shapes.size(), 40000u);
  EXPECT_EQ(at_limit.frame.point_total, 40000u);
  EXPECT_EQ(draw_of(canvas(texts(40001))).error, "visual:1: a canvas draws at most 40000 shapes per frame");
  // A fill and its outline are two shapes.
  EXPECT_EQ(draw_of(canvas(texts(39998) + " g:rect(0, 0, 1, 1, { fill = 'text', stroke = 'border' })")).error, "");
  // 39999 texts and the fill reach the limit, and the outline is the shape refused. The pcall
  // keeps that refusal from failing the draw, so the frame can still be examined.
  auto outline_past = draw_of(canvas(texts(39999) + " pcall(g.rect, g, 0, 0, 1, 1, { fill = 'text', stroke = 'border' })"));
  EXPECT_EQ(outline_past.error, "");
  EXPECT_EQ(outline_past.frame.shapes.size(), 40000u);  // the fill stays, the outline is refused
  // Points: 200,000 in all.
  auto points = [](int n, const std::string& after) {
    // Builds a flat list of n points, (1, 1), (2, 2) and so on, and draws it as one polyline.
    // `after` is Lua that runs once the polyline is recorded.
    return "local p = {} for i = 1, " + std::to_string(n) + " do p[2 * i - 1] = i p[2 * i] = i end g:polyline(p) " + after;
  };
  // 199999 points of the polyline and one for the text land exactly on the limit. In the next
  // check the polyline uses up the limit by itself and the text is refused; in the last, the
  // polyline alone is too long.
  auto full = draw_of(canvas(points(199999, "g:text(0, 0, 'x')")));
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.frame.point_total, 200000u);
  EXPECT_EQ(draw_of(canvas(points(200000, "g:text(0, 0, 'x')"))).error,
            "visual:1: a canvas draws at most 200000 points per frame");
  EXPECT_EQ(draw_of(canvas(points(200001, ""))).error, "visual:1: a canvas draws at most 200000 points per frame");
  // The limits are per frame: the next draw starts empty.
  auto again = draw_of(canvas(texts(30000)), std::nullopt, 2);
  // Two draws of 30000 shapes would pass 40000 together, so this fails if the count is carried
  // over from the first draw.
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.frame.shapes.size(), 30000u);
}

TEST(VisualGraphics, PointerReadsMarkTheFrame) {
  // Asking for the pointer marks the frame even when the answer is nil. A draw that looked while
  // the pointer was away still depends on it.
  auto absent = draw_of(canvas("g:text(0, 0, tostring(g.pointer))"));
  EXPECT_EQ(shapes_of(absent.frame), Shapes{"text\"nil\"@0,0"});
  EXPECT_TRUE(absent.frame.pointer_read);
  auto unread = draw_of(canvas("g:text(0, 0, 'x')"));
  EXPECT_FALSE(unread.frame.pointer_read);
  auto over = draw_of(canvas("local p = g.pointer g:text(p.x, p.y, tostring(p.down))"), PointerState{12.5f, 30, true});
  EXPECT_EQ(shapes_of(over.frame), Shapes{"text\"true\"@12.5,30"});
  EXPECT_TRUE(over.frame.pointer_read);
  // Each read is a new table: a script cannot move the pointer.
  auto fresh = draw_of(canvas("g.pointer.x = 99 g:text(g.pointer.x, 0, 'x')"), PointerState{1, 2, false});
  // The write of 99 went to a table that was then dropped; the next read gives the real x, 1.
  EXPECT_EQ(shapes_of(fresh.frame), Shapes{"text\"x\"@1,0"});
}

TEST(VisualGraphics, AGraphicsKeptPastItsDrawIsClosed) {
  // The second draw uses the object of the first, whose frame is gone: a Lua
  // error, never a touch of freed memory (ASan watches).
  const char* script = R"lua(
local kept
return ui.canvas { height = 100, draw = function(g)
  if kept then kept:line(0, 0, 1, 1) end
  kept = g
  collectgarbage("count")
end }
)lua";
  EXPECT_EQ(draw_of(script, std::nullopt, 2).error,
            "visual:4: Graphics.line: this graphics object belongs to a draw that has returned");
  // Reading a field goes through the same check as calling a method.
  const char* field = R"lua(
local kept
return ui.canvas { height = 100, draw = function(g)
  if kept then g:text(0, 0, kept.width) end
  kept = g
end }
)lua";
  EXPECT_EQ(draw_of(field, std::nullopt, 2).error,
            "visual:4: Graphics.width: this graphics object belongs to a draw that has returned");
  // Closed also when the draw failed, and from a caught call.
  const char* failed = R"lua(
local kept
return ui.canvas { height = 100, draw = function(g)
  if kept then
    local ok, err = pcall(kept.rect, kept, 0, 0, 1, 1)
    g:text(0, 0, err)
    return
  end
  kept = g
  error("first draw fails")
end }
)lua";
  // With one draw `kept` is still nil, so the script stores g and then raises its own error.
  EXPECT_EQ(draw_of(failed).error, "visual:10: first draw fails");
  // Draws twice by hand, ignoring the failure of the first draw, to reach the second one and keep
  // its frame. There the script catches the error and draws its text, which makes the message
  // visible as a shape.
  auto second = [&] {
    testing::DrawResult result;
    auto report = run_visual_with(failed, 7, nullptr, nullptr, RunOptions{.clock = rt::system_clock()}, [&](VisualRuntime& runtime, VisualReport&) {
      auto view = render_view(runtime);
      // The canvas holds an index into the runtime's handler table, not the function itself.
      // std::get throws unless the root of the view is a canvas.
      int draw = runtime.handler_table[std::get<Canvas>(view->root.kind).draw];
      (void)draw_canvas(runtime, draw, 400, 100, 0);
      auto frame = draw_canvas(runtime, draw, 400, 100, 0);
      // If the second draw fails, the frame stays empty and the comparison below reports it.
      if (frame) result.frame = std::move(*frame);
      return std::expected<void, std::string>{};
    });
    EXPECT_TRUE(report);
    return result;
  }();
  EXPECT_EQ(shapes_of(second.frame),
            Shapes{"text\"visual:5: Graphics.rect: this graphics object belongs to a draw that has returned\"@0,0"});
  // Kept in a global and used by a later render: the render fails cleanly.
  const char* global = R"lua(
return function()
  if kept then kept:circle(0, 0, 1) end
  return ui.canvas { height = 100, draw = function(g) kept = g end }
end
)lua";
  // Filled inside the callback and checked after the run, once the report itself is known to be
  // good.
  std::string render_error;
  auto report = run_visual_with(global, 7, nullptr, nullptr, testing::frozen_clock(),
                                [&](VisualRuntime& runtime, VisualReport&) {
                                  auto view = render_view(runtime);
                                  int draw = runtime.handler_table[std::get<Canvas>(view->root.kind).draw];
                                  // This draw stores g in the global, so it has to come between
                                  // the two renders: the first render finds `kept` nil and passes.
                                  EXPECT_TRUE(draw_canvas(runtime, draw, 400, 100, 0));
                                  auto again = render_view(runtime);
                                  // The placeholder makes an unexpected success show up as a text
                                  // mismatch.
                                  render_error = again ? "<rendered>" : again.error();
                                  return std::expected<void, std::string>{};
                                });
  ASSERT_TRUE(report);
  EXPECT_EQ(render_error, "visual:3: Graphics.circle: this graphics object belongs to a draw that has returned");
}

}  // namespace
}  // namespace tessarin::visuals
