// The view node tree and the canvas recorder against the Lua work that
// feeds them, in the same run. Prints its figures last as one JSON line:
//
//   build_ratio   reading and checking a 4000-node view / the Lua time its
//                 view function spent making it (each the best of --rounds)
//   build_ms, view_lua_ms   the two times behind the ratio
//   draw_ms       one canvas draw recording 40,000 shapes (best of --rounds;
//                 the draw budget is 60 ms)
//
//   visual_views_bench [--rounds=15] [--draw=0 (views only, for profiles)]
//                      [--prebuilt=1 (the view function returns one kept
//                      table, so a profile shows the walk alone)]
#include <fmt/format.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "base/runtime/clock.hpp"
#include "bench_flags.hpp"
#include "visuals/runner/visual_runtime.hpp"
#include "visuals/views/graphics.hpp"
#include "visuals/views/view_tree.hpp"

namespace {

using namespace tessarin::visuals;
using Clock = std::chrono::steady_clock;

// 999 rows of four nodes, three rules and the column: 4000 nodes.
constexpr const char* view_script = R"lua(
local pick = function() end
return function()
  local rows = {}
  for i = 1, 999 do
    rows[i] = ui.row { gap = 4, align = "center",
      ui.text { "item ", i, size = "sm", color = "muted" },
      ui.stat { value = i * 3, label = "count", delta = "+1", tone = "success" },
      ui.button { label = "open", on_click = pick } }
  end
  rows[1000] = ui.rule() rows[1001] = ui.rule() rows[1002] = ui.rule()
  return ui.column(rows)
end
)lua";

// 10,000 each of lines, rects, circles and texts: 40,000 shapes.
constexpr const char* draw_script = R"lua(
return ui.canvas { height = 400, draw = function(g, w, h, t)
  for i = 1, 10000 do
    local x, y = i % w, (i * 7) % h
    g:line(x, y, x + 5, y + 5, { color = "border" })
    g:rect(x, y, 4, 4, { fill = "chart1" })
    g:circle(x, y, 1, { fill = "accent" })
    g:text(x, y, "p")
  end
end }
)lua";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

RunOptions frozen() {
  static const tessarin::rt::SimClock still;  // the bench times, budgets do not
  return RunOptions{.clock = still};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = static_cast<int>(tessarin::bench::flag(argc, argv, "--rounds", 15));
  double best_lua = std::numeric_limits<double>::infinity();
  double best_build = std::numeric_limits<double>::infinity();
  std::uint64_t nodes = 0;
  std::string script = view_script;
  if (tessarin::bench::flag(argc, argv, "--prebuilt", 0) == 1) {
    script.replace(script.find("return function()"), 17, "local kept = (function()");
    script += "\n)() return function() return kept end\n";
  }
  auto built = run_visual_with(script, 1, nullptr, nullptr, frozen(), [&](VisualRuntime& runtime, VisualReport&) {
    lua_State* L = runtime.state;
    for (int r = 0; r < rounds; ++r) {
      lua_gc(L, LUA_GCCOLLECT, 0);
      lua_rawgeti(L, LUA_REGISTRYINDEX, runtime.view);
      auto start = Clock::now();
      auto called = runtime.call(0, std::chrono::seconds(10));
      auto made = Clock::now();
      if (!called) return std::expected<void, std::string>(std::unexpected(called.error()));
      BuildContext context(L);
      auto root = build_view(context, lua_gettop(L));
      auto checked = Clock::now();
      if (!root) return std::expected<void, std::string>(std::unexpected(root.error()));
      nodes = context.node_count;
      lua_pop(L, 1);
      best_lua = std::min(best_lua, ms(made - start));
      best_build = std::min(best_build, ms(checked - made));
    }
    return std::expected<void, std::string>{};
  });
  if (!built) {
    std::fprintf(stderr, "view: %s\n", built.error().c_str());
    return 1;
  }

  double best_draw = std::numeric_limits<double>::infinity();
  std::size_t shapes = 0;
  if (tessarin::bench::flag(argc, argv, "--draw", 1) == 0) rounds = 0;
  auto drawn = run_visual_with(draw_script, 1, nullptr, nullptr, frozen(), [&](VisualRuntime& runtime, VisualReport&) {
    auto view = render_view(runtime);
    if (!view) return std::expected<void, std::string>(std::unexpected(view.error()));
    int draw = runtime.handler_table[std::get<Canvas>(view->root.kind).draw];
    for (int r = 0; r < rounds; ++r) {
      lua_gc(runtime.state, LUA_GCCOLLECT, 0);
      auto start = Clock::now();
      auto frame = draw_canvas(runtime, draw, 720, 400, 0.5);
      auto done = Clock::now();
      if (!frame) return std::expected<void, std::string>(std::unexpected(frame.error()));
      shapes = frame->shapes.size();
      best_draw = std::min(best_draw, ms(done - start));
    }
    return std::expected<void, std::string>{};
  });
  if (!drawn) {
    std::fprintf(stderr, "draw: %s\n", drawn.error().c_str());
    return 1;
  }
  std::printf("view of %llu nodes: lua %.3f ms, build %.3f ms; draw of %zu shapes: %.3f ms\n",
              static_cast<unsigned long long>(nodes), best_lua, best_build, shapes, best_draw);
  std::printf("%s\n", fmt::format(R"({{"build_ratio": {:.3f}, "build_ms": {:.3f}, "view_lua_ms": {:.3f}, "draw_ms": {:.3f}}})",
                                  best_build / best_lua, best_build, best_lua, best_draw)
                          .c_str());
  return 0;
}
