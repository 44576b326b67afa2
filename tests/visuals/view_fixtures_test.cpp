// Whole views as agents write them, built into their expected trees.
#include <gtest/gtest.h>

#include <string>

#include "view_dump.hpp"

namespace tessarin::visuals {
namespace {

using testing::draw_of;
using testing::shapes_of;
using testing::view_of;

// The example of the show_visual tool's description.
constexpr const char* catalogue_example = R"lua(
local s = ui.state { metric = "p95" }
local data = { { region = "us-east", p95 = 182, p99 = 240 }, { region = "eu-west", p95 = 140, p99 = 210 } }
return function()
return ui.column { gap = 16,
ui.text { "Latency by region", size = "lg", weight = 600 },
ui.tabs { options = { "p95", "p99" }, value = s.metric, on_change = function(v) s.metric = v end },
ui.chart { type = "bar", height = 220, unit = "ms",
x = ui.map(data, function(d) return d.region end),
series = { { name = s.metric, values = ui.map(data, function(d) return d[s.metric] end) } } },
}
end
)lua";

// Covers two series in a stacked chart, where the "ok" values are computed from the outer `errors`
// table: 1200 - 12 = 1188 for Monday. The first series names no color and the second does, so both
// cases appear in one dump.
constexpr const char* dashboard = R"lua(
local days = { "Mon", "Tue", "Wed", "Thu", "Fri" }
local requests = { 1200, 1350, 990, 1610, 1480 }
local errors = { 12, 9, 30, 7, 11 }
local live = ui.state { on = true }
return function()
  return ui.column { gap = 16,
    ui.text { "Service health", size = "xl", weight = "semibold" },
    ui.row { gap = 24, wrap = true,
      ui.stat { value = ui.fmt(6630), label = "requests", delta = "+8%", tone = "success" },
      ui.stat { value = "69", label = "errors", delta = "+21%", tone = "danger" },
      ui.stat { value = "182 ms", label = "p95 latency" },
    },
    ui.rule {},
    ui.text { "Requests per day", size = "sm", color = "muted" },
    ui.chart { type = "area", height = 180, x = days, series = { { name = "requests", values = requests } }, legend = false },
    ui.chart { type = "bar", stacked = true, x = days, unit = "", series = {
      { name = "ok", values = ui.map(requests, function(v, i) return v - errors[i] end) },
      { name = "errors", values = errors, color = "danger" } } },
    ui.row { justify = "between", align = "center",
      ui.toggle { label = "Live", value = live.on, on_change = function(on) live.on = on end },
      ui.link { label = "Runbook", url = "https://example.com/runbook" },
    },
  }
end
)lua";

// `ui.map` returns a plain list that sits in the grid as one entry; the expected tree has the four
// columns directly under the grid, so such lists are flattened. Keys show up as "#bar" and so on.
// The loop index scales the values: "area" is third, hence 3 6 9.
constexpr const char* chart_grid = R"lua(
local kinds = { "bar", "line", "area", "scatter" }
return function()
  return ui.grid { columns = 2, gap = 12,
    ui.map(kinds, function(kind, i)
      local series = { name = kind, color = ui.series(i) }
      if kind == "scatter" then
        series.points = ui.map(ui.range(3), function(v) return { v, v * v } end)
      else
        series.values = ui.map(ui.range(3), function(v) return v * i end)
      end
      return ui.column { gap = 4, key = kind,
        ui.text { kind, size = "sm", weight = 500 },
        ui.chart { type = kind, height = 120, series = { series } },
      }
    end),
  }
end
)lua";

// Exercises the drawing calls in one frame. With the helper's time of 1.5 and the initial speed of
// 1, `a` is 1.5, and a 400 by 200 canvas puts the centre at 200,100. The pointer circle is drawn
// before the polyline, which matters for the shape index checked below.
constexpr const char* animated_canvas = R"lua(
local speed = ui.state { value = 1 }
return function()
  return ui.column {
    ui.canvas { height = 200, animate = true, draw = function(g, w, h, t)
      local cx, cy = w / 2, h / 2
      g:circle(cx, cy, 60, { stroke = "border", width = 1 })
      local a = t * speed.value
      g:arc(cx, cy, 60, -math.pi / 2, -math.pi / 2 + a, { color = "accent", width = 4 })
      g:arc(cx, cy, 40, 0, a, { fill = ui.color("chart2", 0.5), inner = 30 })
      g:rect(10, 10, 80, 24, { fill = "muted", radius = 6 })
      g:text(cx, cy, ui.fmt(a, { decimals = 2 }), { align = "center", baseline = "middle", size = "lg" })
      local p = g.pointer
      if p then g:circle(p.x, p.y, 4, { fill = p.down and "accent" or "faint" }) end
      g:polyline({ 0, h, w / 2, h - 20, w, h }, { color = "chart1", dash = 3 })
    end },
    ui.slider { label = "Speed", value = speed.value, min = 0.1, max = 4, step = 0.1,
                on_change = function(v) speed.value = v end },
  }
end
)lua";

TEST(VisualViewFixtures, WholeViewsBuildIntoTheirTrees) {
  // The numeric weight 600 comes out as semibold, the same as the name. The chart's explicit
  // height of 220 equals the default and is missing from the dump. Its series is named after the
  // state's current metric, so p95 supplies both the name and the values 182 and 140.
  EXPECT_EQ(view_of(catalogue_example),
            R"~(column(gap=16){text(size=lg,weight=semibold){"Latency by region"},tabs(p95/p99,value=p95,change=h0),)~"
            R"~(chart(bar,x=us-east/eu-west,unit=ms){p95<chart1>182 140}})~");
  // Stats, rules and links take no handler, so the toggle far down the tree is still h0. `unit =
  // ""` on the second chart leaves no field.
  EXPECT_EQ(view_of(dashboard),
            R"~(column(gap=16){text(size=xl,weight=semibold){"Service health"},row(gap=24,wrap){)~"
            R"~(stat(value=6,630,label=requests,delta=+8%,tone=success),stat(value=69,label=errors,delta=+21%,tone=danger),)~"
            R"~(stat(value=182 ms,label=p95 latency)},rule,text(size=sm,color=muted){"Requests per day"},)~"
            R"~(chart(area,height=180,x=Mon/Tue/Wed/Thu/Fri,nolegend){requests<chart1>1200 1350 990 1610 1480},)~"
            R"~(chart(bar,x=Mon/Tue/Wed/Thu/Fri,stacked){ok<chart1>1188 1341 960 1603 1469;errors<danger>12 9 30 7 11},)~"
            R"~(row(align=center,justify=3){toggle(label=Live,on,change=h0),link(Runbook,https://example.com/runbook)}})~");
  // Colors come from `ui.series(i)`, so the fourth kind gets chart4. The scatter chart carries
  // points in place of values, 3:9 being 3 and its square.
  EXPECT_EQ(view_of(chart_grid),
            R"~(grid(columns=2,gap=12){#bar column(gap=4){text(size=sm,weight=medium){"bar"},chart(bar,height=120){bar<chart1>1 2 3}},)~"
            R"~(#line column(gap=4){text(size=sm,weight=medium){"line"},chart(line,height=120){line<chart2>2 4 6}},)~"
            R"~(#area column(gap=4){text(size=sm,weight=medium){"area"},chart(area,height=120){area<chart3>3 6 9}},)~"
            R"~(#scatter column(gap=4){text(size=sm,weight=medium){"scatter"},chart(scatter,height=120){scatter<chart4>1:1 2:4 3:9}}})~");
  // Handlers are numbered in the order of the tree: the canvas's draw is h0 and the slider's
  // change is h1. Dumping the view does not draw, so the body of `draw` is tested separately.
  EXPECT_EQ(view_of(animated_canvas),
            "column{canvas(height=200,draw=h0,animate),slider(label=Speed,0.1..4,value=1,step=0.1,change=h1)}");
}

TEST(VisualViewFixtures, TheAnimatedCanvasDrawsItsFrame) {
  auto still = draw_of(animated_canvas);
  ASSERT_EQ(still.error, "");
  // Without a pointer the frame has six shapes, in call order. The circle is a closed stroke while
  // the arc of the same radius stays open, and the ring segment takes its alpha from `ui.color`.
  // The text is `a` at two decimals. The polyline's flat list of six numbers becomes three points.
  EXPECT_EQ(shapes_of(still.frame),
            (std::vector<std::string>{"closed stroke<border>w1[48]", "stroke<accent>w4[24]", "fill<chart2*0.5>[37]",
                                      "fill<muted>[32]", "text(size=lg,align=center,baseline=center)\"1.50\"@200,100",
                                      "stroke<chart1>w1d3[3]"}));
  // Reading `g.pointer` is recorded even though it was nil in this draw.
  EXPECT_TRUE(still.frame.pointer_read);
  // Pressed at 20,30, so the script takes its "accent" branch rather than "faint".
  auto hovered = draw_of(animated_canvas, PointerState{20, 30, true});
  ASSERT_EQ(hovered.error, "");
  // An assertion rather than an expectation, because the next line indexes the list. The extra
  // shape is sixth, after the text and before the polyline.
  ASSERT_EQ(hovered.frame.shapes.size(), 7u);
  EXPECT_EQ(testing::shape_text(hovered.frame.shapes[5]), "fill<accent>[12]");
}

}  // namespace
}  // namespace tessarin::visuals
