/*
 * Runs a canvas's Lua draw function and collects what it draws into one Graphics. draw_canvas
 * keeps that Graphics in its own frame and goes through draw_entry and run_draw, which hand the
 * script a userdata holding just a pointer to it. A method looked up on the userdata lands in
 * call_method, which runs a do_ function from the methods table; this reads the arguments,
 * resolves the style and records through push_shape, which enforces the frame limits. Failures
 * travel as text in Call and are raised once the C++ objects are gone. When the draw ends, the
 * pointer is cleared.
 */
#include "visuals/views/graphics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <lua.hpp>

#include "visuals/runner/context.hpp"
#include "visuals/runner/visual_runtime.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

constexpr const char* metatable_name = "tessarin.Graphics";


// One method call: the method's name for messages and the failure so far.
struct Call {
  lua_State* L;
  std::string_view method;
  std::string error;

  // Returns false so that a check can fail and return in one statement. Positions count the
  // graphics object as 1, so a nil x in g:line(...) gives "bad argument #2 to 'Graphics.line'
  // (expected number, got nil)".
  bool fail_argument(int position, std::string_view reason) {
    error = fmt::format("bad argument #{} to 'Graphics.{}' ({})", position, method, reason);
    return false;
  }
  bool number(int position, float& out) {
    // A missing argument is told apart here because value_type_name reports it as "nil", the same
    // as a nil that was passed.
    if (lua_type(L, position) == LUA_TNONE) return fail_argument(position, "expected number, got no value");
    auto value = number_at(L, position);
    if (!value) return fail_argument(position, conversion_text("number", L, position));
    out = narrow_float(*value);
    return true;
  }
  // The options table: 0 when absent or nil.
  bool options(int position, int& out) {
    // The result is a stack index, and 0 can stand for "no table" because Lua indices start at 1.
    // The position is absolute, so it stays right while later reads push values.
    int type = lua_type(L, position);
    if (type == LUA_TNONE || type == LUA_TNIL) {
      out = 0;
      return true;
    }
    if (type != LUA_TTABLE) return fail_argument(position, conversion_text("table", L, position));
    out = position;
    return true;
  }
  bool style(int options, bool fill_shape, DrawStyle& out) {
    auto resolved = resolve_style(L, options, fill_shape);
    if (!resolved) {
      error = std::move(resolved.error());
      return false;
    }
    out = *resolved;
    return true;
  }
  // An absent table, an absent field and a nil field all succeed with an empty result. On failure
  // the error is the bare conversion text, without method name or position.
  bool optional_number(int options, std::string_view name, std::optional<double>& out) {
    out.reset();
    if (options == 0) return true;
    StackTop top(L);
    push_raw_field(L, options, name);
    if (lua_isnil(L, -1)) return true;
    out = number_at(L, -1);
    if (!out) {
      error = conversion_text("number", L, -1);
      return false;
    }
    return true;
  }
};

// Both limits are tested before anything changes, so a refused shape leaves the list and the total
// as they were. With 199998 points recorded, a two-point line still fits and a triangle does not.
bool push_shape(Call& call, Graphics& g, Shape shape) {
  if (g.shapes.size() >= max_frame_shapes) {
    call.error = "a canvas draws at most 40000 shapes per frame";
    return false;
  }
  std::size_t points = std::visit(
      [](const auto& s) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TextShape>) {
          return 1;
        } else {
          return s.points.size();
        }
      },
      shape);
  if (g.point_total + points > max_frame_points) {
    call.error = "a canvas draws at most 200000 points per frame";
    return false;
  }
  // The points were counted before this move, which empties the shape passed in.
  g.point_total += points;
  g.shapes.push_back(std::move(shape));
  return true;
}

// A line's paint: the stroke, or the fill when the style has no stroke.
StrokeShape line_stroke(const DrawStyle& style, std::vector<Point> points) {
  return StrokeShape{.closed = false,
                     .width = style.width,
                     .color = style.stroke ? *style.stroke : style.fill.value_or(text_color),
                     .dash = style.dash,
                     .points = std::move(points)};
}

// The inside first, so the outline lies on top.
bool push_filled(Call& call, Graphics& g, const DrawStyle& style, std::vector<Point> points) {
  // The fill copies the points because the outline may still need them; the outline then takes
  // them by move. A square with both paints costs two shapes and eight points of the frame's
  // limits.
  if (style.fill) {
    if (!push_shape(call, g, FillShape{.color = *style.fill, .points = points})) return false;
  }
  if (style.stroke) {
    StrokeShape outline{
        .closed = true, .width = style.width, .color = *style.stroke, .dash = style.dash, .points = std::move(points)};
    if (!push_shape(call, g, std::move(outline))) return false;
  }
  return true;
}

// `pts` of polyline and polygon: { {x, y}, ... } or { x1, y1, x2, y2, ... }.
bool read_points(Call& call, Graphics& g, int position, std::vector<Point>& out) {
  lua_State* L = call.L;
  if (lua_type(L, position) != LUA_TTABLE) {
    return call.fail_argument(position, conversion_text("table", L, position));
  }
  // Points are unsigned, so the min keeps the subtraction from wrapping. The budget stops a huge
  // table while it is being read: with 150000 points recorded, the 50001st pair fails. A polygon
  // with fill and outline can pass here and still be refused by push_shape, which counts its
  // points twice.
  std::size_t budget = max_frame_points - std::min(g.point_total, max_frame_points);
  auto too_many = [&] {
    call.error = "a canvas draws at most 200000 points per frame";
    return false;
  };
  // The first element alone decides the form. An empty table counts as flat and yields no points,
  // which the callers accept and draw as nothing.
  lua_rawgeti(L, position, 1);
  bool nested = lua_type(L, -1) == LUA_TTABLE;
  lua_pop(L, 1);
  if (nested) {
    for (int i = 1;; ++i) {
      // Restores the stack on every way out of the pass, including the failures below that leave a
      // coordinate on top.
      StackTop top(L);
      lua_rawgeti(L, position, i);
      // The nested list ends at its first nil, so entries after a hole are not read.
      if (lua_isnil(L, -1)) break;
      if (lua_type(L, -1) != LUA_TTABLE) return call.fail_argument(position, conversion_text("table", L, -1));
      int entry = lua_gettop(L);
      double xy[2];
      for (int axis = 0; axis < 2; ++axis) {
        lua_rawgeti(L, entry, axis + 1);
        auto value = number_at(L, -1);
        if (!value) return call.fail_argument(position, conversion_text("number", L, -1));
        xy[axis] = *value;
        lua_pop(L, 1);
      }
      if (out.size() >= budget) return too_many();
      out.push_back({narrow_float(xy[0]), narrow_float(xy[1])});
    }
  } else {
    auto n = static_cast<int>(lua_objlen(L, position));  // raw: no __len runs
    // Pairs only: with five numbers the loop reads 1-2 and 3-4, and the fifth is ignored without
    // being checked.
    for (int i = 1; i + 1 <= n; i += 2) {
      double xy[2];
      for (int axis = 0; axis < 2; ++axis) {
        lua_rawgeti(L, position, i + axis);
        auto value = number_at(L, -1);
        if (!value) {
          call.fail_argument(position, conversion_text("number", L, -1));
          lua_pop(L, 1);
          return false;
        }
        xy[axis] = *value;
        lua_pop(L, 1);
      }
      if (out.size() >= budget) return too_many();
      out.push_back({narrow_float(xy[0]), narrow_float(xy[1])});
    }
  }
  // Tested after narrowing, so a finite Lua number too large for single precision, such as 1e39,
  // is refused as well.
  for (const Point& p : out) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      call.error = "a point is NaN or infinite";
      return false;
    }
  }
  return true;
}

bool do_line(Call& call, Graphics& g) {
  float x1, y1, x2, y2;
  int options;
  DrawStyle style;
  // The checks run left to right and stop at the first failure, so a script with several bad
  // arguments hears about the leftmost one, and about the style last.
  if (!call.number(2, x1) || !call.number(3, y1) || !call.number(4, x2) || !call.number(5, y2) ||
      !call.options(6, options) || !call.style(options, false, style)) {
    return false;
  }
  return push_shape(call, g, line_stroke(style, {{x1, y1}, {x2, y2}}));
}

bool do_polyline(Call& call, Graphics& g) {
  int options;
  DrawStyle style;
  std::vector<Point> points;
  if (!call.options(3, options) || !call.style(options, false, style) || !read_points(call, g, 2, points)) return false;
  // One point or none makes no line. This is a success that records nothing, but the options and
  // points have already been checked, so mistakes in them still fail.
  if (points.size() < 2) return true;
  return push_shape(call, g, line_stroke(style, std::move(points)));
}

bool do_polygon(Call& call, Graphics& g) {
  int options;
  DrawStyle style;
  std::vector<Point> points;
  if (!call.options(3, options) || !call.style(options, true, style) || !read_points(call, g, 2, points)) return false;
  if (points.size() < 3) return true;
  return push_filled(call, g, style, std::move(points));
}

bool do_rect(Call& call, Graphics& g) {
  float x, y, w, h;
  int options;
  std::optional<double> radius;
  DrawStyle style;
  if (!call.number(2, x) || !call.number(3, y) || !call.number(4, w) || !call.number(5, h) ||
      !call.options(6, options) || !call.optional_number(options, "radius", radius) ||
      !call.style(options, true, style)) {
    return false;
  }
  // Both sides NaN: no outline can be drawn from it.
  if (std::isnan(w) && std::isnan(h)) return true;
  // A negative size extends to the left or upwards: x 10 with w -4 becomes x0 6 and W 4, so the
  // outline below can assume sides that are not negative.
  float x0 = w < 0 ? x + w : x;
  float y0 = h < 0 ? y + h : y;
  float W = std::fabs(w);
  float H = std::fabs(h);
  // A NaN side is passed over, so the upper bound of the radius clamp is a real number. For a 100
  // by 20 rectangle the bound is 10, and a radius of 30 turns the short sides into half circles.
  float smaller = std::isnan(W) ? H : std::isnan(H) ? W : std::min(W, H);
  // A NaN radius means square corners.
  float r = std::isnan(radius.value_or(0)) ? 0.0f : clamp_float(radius.value_or(0), 0, smaller / 2);
  std::vector<Point> outline;
  // A radius under a quarter of a pixel gets plain corners, four points instead of four arcs.
  if (!(r >= 0.25f)) {
    outline = {{x0, y0}, {x0 + W, y0}, {x0 + W, y0 + H}, {x0, y0 + H}};
  } else {
    constexpr float pi = std::numbers::pi_v<float>;
    struct Corner {
      float cx, cy, a0, a1;
    };
    // Clockwise on screen from the top right. Each arc ends where a straight side begins and the
    // next starts where that side ends, so joining the lists draws the sides too; another order
    // would make the outline cross itself. With radius 10 each corner has 10 points, 40 in all.
    const Corner corners[4] = {{x0 + W - r, y0 + r, -pi / 2, 0},
                               {x0 + W - r, y0 + H - r, 0, pi / 2},
                               {x0 + r, y0 + H - r, pi / 2, pi},
                               {x0 + r, y0 + r, pi, 3 * pi / 2}};
    for (const Corner& c : corners) {
      auto arc = arc_points(c.cx, c.cy, r, c.a0, c.a1);
      outline.insert(outline.end(), arc.begin(), arc.end());
    }
  }
  return push_filled(call, g, style, std::move(outline));
}

bool do_circle(Call& call, Graphics& g) {
  float x, y, r;
  int options;
  DrawStyle style;
  if (!call.number(2, x) || !call.number(3, y) || !call.number(4, r) || !call.options(5, options) ||
      !call.style(options, true, style)) {
    return false;
  }
  // A negative radius draws the same circle as its positive value. Radius 50 gives 44 segments, so
  // 44 points remain after the repeated one is dropped. arc_points returns at least one point, so
  // there is always one to drop.
  auto outline = arc_points(x, y, std::fabs(r), 0, 2 * std::numbers::pi_v<float>);
  outline.pop_back();  // repeats the first
  return push_filled(call, g, style, std::move(outline));
}

bool do_arc(Call& call, Graphics& g) {
  float x, y, r, a0, a1;
  int options;
  if (!call.number(2, x) || !call.number(3, y) || !call.number(4, r) || !call.number(5, a0) || !call.number(6, a1) ||
      !call.options(7, options)) {
    return false;
  }
  std::optional<double> inner;
  if (!call.optional_number(options, "inner", inner)) return false;
  // An arc is an open stroked line unless the options hold an inner radius or any fill value other
  // than nil, false included; then it is a closed sector. This must be settled before the style is
  // resolved, since the style depends on it.
  bool sector = false;
  if (options != 0) {
    if (inner) {
      sector = true;
    } else {
      StackTop top(call.L);
      push_raw_field(call.L, options, "fill");
      sector = !lua_isnil(call.L, -1);
    }
  }
  DrawStyle style;
  if (!call.style(options, sector, style)) return false;
  auto outer = arc_points(x, y, std::fabs(r), a0, a1);
  if (!sector) return push_shape(call, g, line_stroke(style, std::move(outer)));
  float inner_radius = inner ? narrow_float(*inner) : 0;
  // The inner arc is added backwards, so the outline runs out along the outer arc and returns
  // along the inner one. Without an inner radius, or with one that is zero, negative or NaN, the
  // sector closes through the centre as a wedge.
  if (inner_radius > 0) {
    auto ring = arc_points(x, y, inner_radius, a0, a1);
    outer.insert(outer.end(), ring.rbegin(), ring.rend());
  } else {
    outer.push_back({x, y});
  }
  return push_filled(call, g, style, std::move(outer));
}

// A name option: absent gives the default; anything else is parsed as its
// display text.
template <class T, class Parse>
bool name_option(Call& call, int options, std::string_view name, T& out, Parse parse) {
  // The default is whatever the caller already has in the output, here the initial values of
  // TextShape.
  if (options == 0) return true;
  StackTop top(call.L);
  push_raw_field(call.L, options, name);
  if (lua_isnil(call.L, -1)) return true;
  auto parsed = parse(display_text(call.L, -1));
  if (!parsed) {
    call.error = std::move(parsed.error());
    return false;
  }
  out = *parsed;
  return true;
}

bool do_text(Call& call, Graphics& g) {
  TextShape text;
  int options;
  if (!call.number(2, text.x) || !call.number(3, text.y) || !call.options(5, options)) return false;
  text.text = display_text(call.L, 4);
  if (!name_option(call, options, "size", text.size, parse_text_size)) return false;
  if (options != 0) {
    StackTop top(call.L);
    push_raw_field(call.L, options, "weight");
    // The exact type is tested because Lua would also accept the string "700" as a number; strings
    // go to the name parser instead.
    if (lua_type(call.L, -1) == LUA_TNUMBER) {
      text.weight = weight_from_number(lua_tonumber(call.L, -1));
    } else if (lua_type(call.L, -1) == LUA_TSTRING) {
      auto weight = parse_weight_name(string_at(call.L, -1));
      if (!weight) {
        call.error = std::move(weight.error());
        return false;
      }
      text.weight = *weight;
    }  // any other value is ignored
  }
  text.color = text_color;
  if (options != 0) {
    StackTop top(call.L);
    push_raw_field(call.L, options, "color");
    // There are two layers: the outer one carries an error, and an empty inner one leaves the
    // default text color in place.
    auto color = read_color(call.L, -1);
    if (!color) {
      call.error = std::move(color.error());
      return false;
    }
    if (*color) text.color = **color;
    push_raw_field(call.L, options, "mono");
    text.mono = lua_toboolean(call.L, -1) != 0;
  }
  if (!name_option(call, options, "align", text.align, parse_alignment) ||
      !name_option(call, options, "baseline", text.baseline, parse_alignment)) {
    return false;
  }
  // An empty text records nothing, but only after its options were checked.
  if (text.text.empty()) return true;
  std::replace(text.text.begin(), text.text.end(), '\n', ' ');
  return push_shape(call, g, std::move(text));
}

using Method = bool (*)(Call&, Graphics&);

struct MethodRow {
  const char* name;
  Method method;
};

// The closures in the metatable keep pointers to these rows, so the table must have static
// storage.
constexpr MethodRow methods[] = {{"line", do_line},     {"polyline", do_polyline}, {"polygon", do_polygon},
                                 {"rect", do_rect},     {"circle", do_circle},     {"arc", do_arc},
                                 {"text", do_text}};

// Returns the userdata's memory only when its metatable is the registered one. lua_touserdata also
// accepts light userdata, hence the type test. lua_getmetatable pushes nothing when it fails, so
// the early return leaves the stack balanced.
void* graphics_slot(lua_State* L, int index) {
  void* data = lua_touserdata(L, index);
  if (!data || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  luaL_getmetatable(L, metatable_name);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? data : nullptr;
}

// The Graphics behind argument 1, or a failure naming it.
Graphics* graphics_argument(Call& call) {
  if (lua_type(call.L, 1) == LUA_TNONE) {
    call.fail_argument(1, "missing argument");
    return nullptr;
  }
  // Calling g.line(1, 2) with a dot puts a number in position 1 and ends here.
  auto* slot = static_cast<Graphics**>(graphics_slot(call.L, 1));
  if (!slot) {
    call.fail_argument(1, "expected userdata of type 'Graphics'");
    return nullptr;
  }
  if (!*slot) {
    call.error = fmt::format("Graphics.{}: this graphics object belongs to a draw that has returned", call.method);
    return nullptr;
  }
  return *slot;
}

int call_method(lua_State* L) {
  bool failed = false;
  {
    const auto* row = static_cast<const MethodRow*>(lua_touserdata(L, lua_upvalueindex(1)));
    Call call{L, row->name, {}};
    Graphics* g = graphics_argument(call);
    if (!g || !row->method(call, *g)) {
      // Lua copies the text, so the message outlives the Call that is destroyed at the end of this
      // block.
      lua_pushlstring(L, call.error.data(), call.error.size());
      failed = true;
    }
  }  // no C++ object may live across the error's jump
  if (failed) return raise_top(L);
  return 0;
}

int index_graphics(lua_State* L) {
  // Methods first: looking one up needs no open object, calling it does.
  luaL_getmetatable(L, metatable_name);
  lua_getfield(L, -1, "methods");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (!lua_isnil(L, -1)) return 1;
  // Drops the metatable, the methods table and the nil, leaving the object and the key.
  lua_settop(L, 2);
  bool failed = false;
  {
    // Only a real string is read, because lua_tolstring would turn a number key into a string in
    // place.
    std::string_view key = lua_type(L, 2) == LUA_TSTRING ? string_at(L, 2) : std::string_view();
    Call call{L, key, {}};
    bool field = key == "width" || key == "height" || key == "time" || key == "pointer";
    // The object is checked just for the four fields; an unknown key gives nil even on a closed
    // one.
    Graphics* g = field ? graphics_argument(call) : nullptr;
    if (!field) {
      lua_pushnil(L);
    } else if (!g) {
      lua_pushlstring(L, call.error.data(), call.error.size());
      failed = true;
    } else if (key == "width") {
      lua_pushnumber(L, g->width);
    } else if (key == "height") {
      lua_pushnumber(L, g->height);
    } else if (key == "time") {
      lua_pushnumber(L, g->time);
    } else {
      // Set even when there is no pointer, and returned with the frame, so the caller can tell
      // that the script asked. The table built below is new on each read, so changing it does not
      // affect the frame.
      g->pointer_read = true;
      if (!g->pointer) {
        lua_pushnil(L);
      } else {
        lua_createtable(L, 0, 3);
        lua_pushnumber(L, g->pointer->x);
        lua_setfield(L, -2, "x");
        lua_pushnumber(L, g->pointer->y);
        lua_setfield(L, -2, "y");
        lua_pushboolean(L, g->pointer->down);
        lua_setfield(L, -2, "down");
      }
    }
  }
  if (failed) return raise_top(L);
  return 1;
}

int refuse_assignment(lua_State* L) {
  lua_pushliteral(L, "Graphics fields are read-only");
  return raise_top(L);
}

void push_metatable(lua_State* L) {
  // The metatable is on the stack either way; it is filled in only the first time for a Lua state.
  if (luaL_newmetatable(L, metatable_name) == 0) return;
  int mt = lua_gettop(L);
  lua_createtable(L, 0, 7);
  for (const MethodRow& row : methods) {
    lua_pushlightuserdata(L, const_cast<MethodRow*>(&row));
    lua_pushcclosure(L, call_method, 1);
    lua_setfield(L, -2, row.name);
  }
  lua_setfield(L, mt, "methods");
  lua_pushcfunction(L, index_graphics);
  lua_setfield(L, mt, "__index");
  lua_pushcfunction(L, refuse_assignment);
  lua_setfield(L, mt, "__newindex");
  // Scripts calling getmetatable see this string rather than the table. The C API ignores the
  // field, so graphics_slot still compares the real one.
  lua_pushliteral(L, "Graphics");
  lua_setfield(L, mt, "__metatable");
}

// Lives in draw_canvas's frame and is passed down as a light userdata; ref and failure carry
// results back up.
struct DrawCall {
  VisualRuntime* runtime;
  Graphics* graphics;
  int draw;                         // registry reference of the draw function
  int ref = LUA_NOREF;              // the userdata, held until it is closed
  std::optional<std::string> failure;
};

// Stack: the draw call, the draw function, w, h, t. Makes `g` and calls
// draw(g, w, h, t).
int run_draw(lua_State* L) {
  auto* draw = static_cast<DrawCall*>(lua_touserdata(L, 1));
  auto** slot = static_cast<Graphics**>(lua_newuserdata(L, sizeof(Graphics*)));
  *slot = draw->graphics;
  push_metatable(L);
  lua_setmetatable(L, -2);
  // luaL_ref pops a value, so a copy is referenced. The reference is stored before the script
  // runs, so draw_canvas can close the userdata even if the draw raises.
  lua_pushvalue(L, -1);
  draw->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  int g = lua_gettop(L);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, g);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  lua_pushvalue(L, 5);
  lua_call(L, 4, 0);
  return 0;
}

// Runs protected, so that a refused allocation while the call is set up is
// a failure rather than a panic; holds no C++ object while Lua may raise.
int draw_entry(lua_State* L) {
  auto* draw = static_cast<DrawCall*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, run_draw);
  lua_pushlightuserdata(L, draw);
  lua_rawgeti(L, LUA_REGISTRYINDEX, draw->draw);
  lua_pushnumber(L, draw->graphics->width);
  lua_pushnumber(L, draw->graphics->height);
  lua_pushnumber(L, draw->graphics->time);
  // A failure of the draw itself is kept as text and this function returns normally; an error
  // raised during the setup above shows up as the status of lua_cpcall instead.
  auto called = draw->runtime->call(5, draw_budget);
  if (!called) draw->failure = std::move(called.error());
  return 0;
}

}  // namespace

std::vector<Point> arc_points(float cx, float cy, float r, float a0, float a1) {
  float sweep = a1 - a0;
  // std::max would pass a NaN radius through, so it is replaced by 1 for the count; the points
  // themselves still become NaN.
  float reach = std::isnan(r) ? 1.0f : std::max(r, 1.0f);
  float wanted = 2.5f * std::sqrt(reach * std::fabs(sweep));
  // Radius 50 over a full turn gives 44.3, so 44 segments; radius 1000 gives about 198, cut to
  // 160. Clamping before the cast keeps an infinite sweep in range, and a NaN one gives 0, as
  // casting it would be undefined.
  int n = std::isnan(wanted) ? 0 : static_cast<int>(std::trunc(std::clamp(wanted, 6.0f, 160.0f)));
  std::vector<Point> points;
  points.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    float a = a0 + static_cast<float>(i) * sweep / static_cast<float>(n);
    points.push_back({cx + std::cos(a) * r, cy + std::sin(a) * r});
  }
  // With n 0 the loop adds nothing and this is the only point, a NaN one.
  float last = a0 + sweep * static_cast<float>(n) / static_cast<float>(n);
  points.push_back({cx + std::cos(last) * r, cy + std::sin(last) * r});
  return points;
}

std::expected<Graphics, std::string> draw_canvas(VisualRuntime& runtime, int draw, float width, float height,
                                                 double time, std::optional<PointerState> pointer) {
  lua_State* L = runtime.state;
  if (auto seeded = runtime.reseed(); !seeded) return std::unexpected(std::move(seeded.error()));
  Graphics graphics;
  graphics.time = time;
  graphics.pointer = pointer;
  graphics.width = width;
  graphics.height = height;
  DrawCall call{&runtime, &graphics, draw, LUA_NOREF, std::nullopt};
  int status = lua_cpcall(L, draw_entry, &call);
  // Close `g` whether or not the draw failed: a script that kept it finds
  // it closed, never the frame that is gone.
  if (call.ref != LUA_NOREF) {
    // Pushes and pops one value, so an error message left by lua_cpcall is on top again when it is
    // read below.
    lua_rawgeti(L, LUA_REGISTRYINDEX, call.ref);
    if (auto** slot = static_cast<Graphics**>(lua_touserdata(L, -1))) *slot = nullptr;
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, call.ref);
  }
  if (status != 0) {
    std::string text = lua_error_text(L, *runtime.context, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  // A failed draw returns only its text; the shapes recorded before the failure are dropped.
  if (call.failure) return std::unexpected(std::move(*call.failure));
  return graphics;
}

}  // namespace tessarin::visuals
