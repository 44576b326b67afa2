// s:surface: a height field over the x-z plane from a grid of values or
// from f(x, z), shaded by a color ramp, as quads or as a wire grid.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "visuals/runner/context.hpp"
#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// Reads a two-number table into lo and hi; a nil property gives -1 to 1. The pair's order isn't
// checked, so {2, -2} is accepted and simply runs that axis the other way.
bool range_prop(SceneCall& call, int props, std::string_view name, float& lo, float& hi) {
  lua_State* L = call.L;
  StackTop top(L);
  push_raw_field(L, props, name);
  if (lua_isnil(L, -1)) {
    lo = -1, hi = 1;
    return true;
  }
  if (!lua_istable(L, -1)) return call.fail_prop(name, "table", -1);
  int table = lua_gettop(L);
  // Both ends are collected here first, so lo and hi stay untouched when either one fails.
  float ends[2];
  for (int k = 0; k < 2; ++k) {
    lua_rawgeti(L, table, k + 1);
    auto value = number_at(L, -1);
    if (!value) return call.fail_prop(name, "number", -1);
    ends[k] = narrow_float(*value);
    lua_pop(L, 1);
  }
  lo = ends[0], hi = ends[1];
  return true;
}

// Fills the ramp for ramp_color. Without "colors" it holds one entry, read through scene_color
// with the accent token as fallback. A table is read up to its first nil, so an empty table
// succeeds and leaves the ramp empty, a case ramp_color handles.
bool ramp_prop(SceneCall& call, int props, std::vector<Color>& ramp) {
  lua_State* L = call.L;
  StackTop top(L);
  push_raw_field(L, props, "colors");
  if (lua_isnil(L, -1)) {
    Color color;
    if (!call.scene_color(props, accent_token, color)) return false;
    ramp.push_back(color);
    return true;
  }
  if (!lua_istable(L, -1)) return call.fail_prop("colors", "table", -1);
  int table = lua_gettop(L);
  for (int i = 1;; ++i) {
    // Drops what the previous turn left above the table, so the Lua stack doesn't grow with the
    // number of colors.
    lua_settop(L, table);
    lua_rawgeti(L, table, i);
    if (lua_isnil(L, -1)) break;
    auto color = read_color(L, -1);
    if (!color) return call.fail(std::move(color.error()));
    ramp.push_back(**color);
  }
  return true;
}

// Picks the color at t, where 0 is the first ramp entry and 1 the last. The result names two
// neighbouring tokens and a fraction between them. With three colors and t = 0.75, s is 1.5, so q
// is 1 and color.t is 0.5: halfway from the second color to the third. Alpha comes from the lower
// entry and isn't blended.
Color ramp_color(const std::vector<Color>& ramp, float t) {
  if (ramp.empty()) return Color::of(accent_token);
  if (ramp.size() == 1) return ramp[0];
  float k = static_cast<float>(ramp.size() - 1);
  float s = std::clamp(t, 0.0f, 1.0f) * k;
  // NaN passes through the clamp, and converting it to an integer is undefined, hence the test
  // first. The min keeps t = 1 inside the last segment: with three colors s is 2, q becomes 1 and
  // color.t is 1.
  std::size_t q = std::isnan(s) ? 0 : std::min(static_cast<std::size_t>(std::floor(s)), ramp.size() - 2);
  Color color = Color::of(ramp[q].token);
  color.mix = ramp[q + 1].token;
  color.t = s - static_cast<float>(q);
  color.alpha = ramp[q].alpha;
  return color;
}

// Reads a table of row tables. Each row ends at its first nil, so rows may differ in length;
// scene_surface settles on the shortest. The values index must be absolute, because the stack
// grows while it is in use.
bool values_grid(SceneCall& call, int values, std::vector<std::vector<float>>& rows) {
  lua_State* L = call.L;
  StackTop top(L);
  if (!lua_istable(L, values)) return call.fail_prop("values", "table", values);
  for (int i = 1;; ++i) {
    // Removes the previous row's table and the nil that ended it.
    lua_settop(L, top.top);
    lua_rawgeti(L, values, i);
    if (lua_isnil(L, -1)) break;
    if (!lua_istable(L, -1)) return call.fail_prop("values", "table", -1);
    int row_table = lua_gettop(L);
    // This reference stays valid because rows isn't grown again until the row is complete.
    auto& row = rows.emplace_back();
    for (int j = 1;; ++j) {
      lua_rawgeti(L, row_table, j);
      if (lua_isnil(L, -1)) break;
      auto value = number_at(L, -1);
      if (!value) return call.fail_prop("values", "number", -1);
      row.push_back(narrow_float(*value));
      lua_pop(L, 1);
    }
  }
  return true;
}

// f(x, z) at every sample, row by row. An error inside f is kept to be
// raised as it is; the memory headroom of native work is off while f runs.
bool function_grid(SceneCall& call, int function, int m, float x0, float x1, float z0, float z1,
                   std::vector<std::vector<float>>& rows) {
  lua_State* L = call.L;
  RunContext& context = context_of(L);
  // Saved once, so that the same headroom can be put back after each call of f.
  std::size_t headroom = context.headroom;
  // m counts cells, so each side has m + 1 samples: m = 2 over -1 to 1 samples -1, 0 and 1.
  rows.assign(static_cast<std::size_t>(m + 1), std::vector<float>(static_cast<std::size_t>(m + 1)));
  for (int i = 0; i <= m; ++i) {
    float z = z0 + (z1 - z0) * static_cast<float>(i) / static_cast<float>(m);
    for (int j = 0; j <= m; ++j) {
      float x = x0 + (x1 - x0) * static_cast<float>(j) / static_cast<float>(m);
      lua_pushvalue(L, function);
      lua_pushnumber(L, x);
      lua_pushnumber(L, z);
      // Zero only for the length of the call. The next line but one restores it before the status
      // is looked at, so the error path gets it back too.
      context.headroom = 0;
      int status = lua_pcall(L, 2, 1, 0);
      context.headroom = headroom;
      if (status != 0) {
        // luaL_ref pops the error value and keeps it in the registry, so any Lua value, not just a
        // string, survives until it is raised again.
        call.rethrow = luaL_ref(L, LUA_REGISTRYINDEX);
        return false;
      }
      auto value = number_at(L, -1);
      if (!value) {
        call.fail_prop("f", "number", -1);
        // Popped only after fail_prop, which is given the value at index -1.
        lua_pop(L, 1);
        return false;
      }
      rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = narrow_float(*value);
      lua_pop(L, 1);
    }
  }
  return true;
}

}  // namespace

// Reads the plain properties first, so f doesn't run when one of them is bad. "values" wins over
// "f"; "f" and "detail" are looked at only when "values" is nil. A failure while the marks are
// being added leaves those already added in the scene.
bool scene_surface(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  int props;
  if (!call.table_argument(2, true, props)) return false;
  Material material;
  if (!call.material(props, Material{}, material)) return false;
  scene.material = material;
  std::optional<std::uint32_t> texture;
  if (!call.texture(scene, props, texture)) return false;
  scene.texture = texture;
  float x0, x1, z0, z1;
  if (!range_prop(call, props, "x", x0, x1) || !range_prop(call, props, "z", z0, z1)) return false;
  std::vector<Color> ramp;
  if (!ramp_prop(call, props, ramp)) return false;
  bool wire;
  {
    StackTop top(L);
    push_raw_field(L, props, "wire");
    // Lua counts only nil and false as false, so wire = 0 also turns the wire grid on.
    wire = lua_toboolean(L, -1) != 0;
  }
  std::vector<std::vector<float>> rows;
  {
    StackTop top(L);
    push_raw_field(L, props, "values");
    if (!lua_isnil(L, -1)) {
      if (!values_grid(call, lua_gettop(L), rows)) return false;
    } else {
      push_raw_field(L, props, "f");
      int function = lua_gettop(L);
      if (lua_isnil(L, function)) return call.fail("scene:surface needs f = function(x, z) or values");
      if (!lua_isfunction(L, function)) return call.fail_prop("f", "function", function);
      std::optional<double> detail;
      if (!call.optional_whole(props, "detail", true, detail)) return false;
      // Cells per side. The default 32 means 33 x 33 = 1089 calls of f, and the upper bound 120
      // means 121 x 121 = 14641.
      int m = detail ? static_cast<int>(std::clamp(*detail, 2.0, 120.0)) : 32;
      if (!function_grid(call, function, m, x0, x1, z0, z1, rows)) return false;
    }
  }
  std::size_t R = rows.size();
  // The shortest row sets the column count, so rows of 3, 5 and 4 values give 3 columns. With no
  // rows C keeps its huge start value, and the test of R catches that.
  std::size_t C = std::numeric_limits<std::size_t>::max();
  for (const auto& row : rows) C = std::min(C, row.size());
  // Also keeps the divisors C - 1 and R - 1 below from being zero.
  if (R < 2 || C < 2) return call.fail("scene:surface needs at least a 2x2 grid");

  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (const auto& row : rows) {
    for (float v : row) {
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // A flat surface has hi equal to lo; the floor avoids 0 / 0 and gives every cell t = 0, the
  // first color.
  float span = std::max(hi - lo, 1e-6f);
  // Takes the column before the row, while rows is indexed row first. With x from -1 to 1 and C =
  // 5, column 1 lies at -1 + 2 * 1 / 4 = -0.5.
  auto point = [&](std::size_t j, std::size_t i) -> Vec3 {
    return {x0 + (x1 - x0) * static_cast<float>(j) / static_cast<float>(C - 1), rows[i][j],
            z0 + (z1 - z0) * static_cast<float>(i) / static_cast<float>(R - 1)};
  };
  for (std::size_t i = 0; i + 1 < R; ++i) {
    for (std::size_t j = 0; j + 1 < C; ++j) {
      // The corners go round the cell in the order a, b, d, e; the quad and its uvs below rely on
      // that order.
      Vec3 a = point(j, i), b = point(j + 1, i), d = point(j + 1, i + 1), e = point(j, i + 1);
      float mean = (a[1] + b[1] + d[1] + e[1]) / 4;
      // One color per cell, from its mean height: corners 1, 1, 2, 2 with lo = 0 and span = 4 give
      // t = 0.375.
      Color color = ramp_color(ramp, (mean - lo) / span);
      if (wire) {
        if (!call.ok(check_mark_limit(scene))) return false;
        // Only the two edges that start at a; an edge shared with the next cell is drawn by that
        // cell, not twice.
        scene.lines.push_back(SceneLine{a, b, color, 1});
        scene.lines.push_back(SceneLine{a, e, color, 1});
        continue;
      }
      Vec3 quad[4] = {a, b, d, e};
      if (!call.ok(push_face(scene, quad, color, Vec3{0, 1, 0}, true))) return false;
      // Texture coordinates follow the grid indices, not the x and z ranges, so the texture
      // stretches once over the whole surface.
      float u0 = static_cast<float>(j) / static_cast<float>(C - 1);
      float u1 = static_cast<float>(j + 1) / static_cast<float>(C - 1);
      float v0 = static_cast<float>(i) / static_cast<float>(R - 1);
      float v1 = static_cast<float>(i + 1) / static_cast<float>(R - 1);
      // Applies to the newest face, so it has to follow the successful push_face directly, with
      // the corners in the same order as quad.
      scene.faces.back().uvs = std::array<Vec2, 4>{{{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}};
    }
  }
  return true;
}

}  // namespace tessarin::visuals
