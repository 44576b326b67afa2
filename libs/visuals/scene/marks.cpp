// The thin marks (s:line, s:path, s:point, s:label, s:sprite), the guides
// made of them (s:grid, s:axes) and s:environment.
#include <algorithm>
#include <cmath>

#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// LUA_TNONE is -1 and LUA_TNIL is 0, so one comparison covers an absent argument and an explicit
// nil.
bool is_nil_or_none(lua_State* L, int index) { return lua_type(L, index) <= LUA_TNIL; }

// Color and width of lines and paths.
bool line_options(SceneCall& call, int options, Color& color, float& width) {
  if (!call.scene_color(options, muted_token, color)) return false;
  std::optional<double> value;
  if (!call.optional_number(options, "width", value)) return false;
  // Widths are held between 0.25 and 12; a line without one is 1 wide.
  width = value ? clamp_float(narrow_float(*value), 0.25, 12) : 1.0f;
  return true;
}

// The point form shared by s:point and s:sprite: a table whose `at` is a
// table holds the position and the props; else position, then props.
// Leaves the position on top of the stack.
bool point_form(SceneCall& call, int& options) {
  lua_State* L = call.L;
  if (lua_istable(L, 2) && is_nil_or_none(L, 3)) {
    push_raw_field(L, 2, "at");
    if (lua_istable(L, -1)) {
      options = 2;
      return true;
    }
    // Without a table in `at`, the table in slot 2 is the position itself, such as {1, 2, 3}, and
    // the positional form below applies.
    lua_pop(L, 1);
  }
  if (!call.table_argument(3, false, options)) return false;
  // The copy puts the position on top, as in the table form, so callers need not know which form
  // was used.
  lua_pushvalue(L, 2);
  return true;
}

}  // namespace

// Takes either s:line{from = a, to = b, width = 2} or s:line(a, b, options). The line is stored
// only after its options and both ends have been read, so a bad argument adds nothing.
bool scene_line(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  lua_settop(L, 4);  // missing arguments as nils, so that copies go above them
  if (!call.ok(check_mark_limit(scene))) return false;
  StackTop top(L);
  int options = 0;
  bool table_form = false;
  // The table form needs an empty third argument and a `from` field. In s:line({0, 0, 0}, {1, 1,
  // 1}) the third argument is a table, so the call is read as positional.
  if (lua_istable(L, 2) && is_nil_or_none(L, 3)) {
    push_raw_field(L, 2, "from");
    if (!lua_isnil(L, -1)) {
      push_raw_field(L, 2, "to");
      options = 2;
      table_form = true;
    } else {
      lua_pop(L, 1);
    }
  }
  if (!table_form) {
    if (!call.table_argument(4, false, options)) return false;
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
  }
  SceneLine line;
  if (!line_options(call, options, line.color, line.width)) return false;
  // Both forms leave the start and the end as the top two values. Code added in between must leave
  // the stack level, or -2 and -1 would name other values.
  if (!call.vec3(-2, "line start", line.start) || !call.vec3(-1, "line end", line.end)) return false;
  scene.lines.push_back(line);
  return true;
}

// Turns a list of points into separate lines that share one color and width.
bool scene_path(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  lua_settop(L, 3);  // missing arguments as nils, so that copies go above them
  if (!lua_istable(L, 2)) return call.fail_argument(2, conversion_text("table", L, 2));
  int options;
  if (!call.table_argument(3, false, options)) return false;
  Color color;
  float width;
  if (!line_options(call, options, color, width)) return false;
  // All points are read before the first line is stored, so an invalid point adds nothing to the
  // scene.
  std::vector<Vec3> points;
  StackTop top(L);
  for (int i = 1;; ++i) {
    // Dropping the previous point each round keeps the stack from growing with the length of the
    // path.
    lua_settop(L, top.top);
    lua_rawgeti(L, 2, i);
    // The first nil ends the path, so points after a gap in the list are not read.
    if (lua_isnil(L, -1)) break;
    Vec3 p;
    if (!call.vec3(-1, "path point", p)) return false;
    points.push_back(p);
  }
  // Writing k + 1 < size avoids the unsigned wraparound of size - 1 for an empty list. Four points
  // give three lines, and a single point gives none.
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    // The limit is asked for before each segment, so a path that reaches it midway fails but keeps
    // the segments already stored.
    if (!call.ok(check_mark_limit(scene))) return false;
    scene.lines.push_back(SceneLine{points[k], points[k + 1], color, width});
  }
  return true;
}

bool scene_point(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  lua_settop(L, 3);  // missing arguments as nils, so that copies go above them
  if (!call.ok(check_mark_limit(scene))) return false;
  StackTop top(L);
  int options;
  if (!point_form(call, options)) return false;
  // The absolute index keeps the position reachable while the options below are read.
  int position = lua_gettop(L);
  ScenePoint point;
  if (!call.scene_color(options, accent_token, point.color)) return false;
  std::optional<double> value;
  if (!call.optional_number(options, "radius", value)) return false;
  // A given radius is held between 0.5 and 24; otherwise the default of ScenePoint stands.
  if (value) point.radius = clamp_float(narrow_float(*value), 0.5, 24);
  if (options != 0) {
    push_raw_field(L, options, "hint");
    // Any value other than nil becomes text here, so a hint may also be a number.
    if (!lua_isnil(L, -1)) point.hint = display_text(L, -1);
    lua_pop(L, 1);
  }
  if (!call.vec3(position, "point", point.position)) return false;
  scene.points.push_back(std::move(point));
  return true;
}

bool scene_label(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  lua_settop(L, 4);  // missing arguments as nils, so that copies go above them
  if (!call.ok(check_mark_limit(scene))) return false;
  StackTop top(L);
  int options = 0;
  bool table_form = false;
  // The table form is chosen when `at` is anything but nil. A wrong type there is then reported as
  // a bad label position, not read as the positional form.
  if (lua_istable(L, 2) && is_nil_or_none(L, 3)) {
    push_raw_field(L, 2, "at");
    if (!lua_isnil(L, -1)) {
      push_raw_field(L, 2, "text");
      options = 2;
      table_form = true;
    } else {
      lua_pop(L, 1);
    }
  }
  if (!table_form) {
    if (!call.table_argument(4, false, options)) return false;
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
  }
  // Both forms leave the position and then the text on top, so the text is found at position + 1.
  int position = lua_gettop(L) - 1;
  SceneLabel label;
  // Set up front because a label without options skips the block below and would miss its color.
  label.color = Color::of(muted_token);
  if (options != 0) {
    if (!call.scene_color(options, muted_token, label.color)) return false;
    std::optional<std::string> size;
    if (!call.optional_string(options, "size", size)) return false;
    if (size) {
      auto parsed = parse_text_size(*size);
      if (!parsed) return call.fail(std::move(parsed.error()));
      label.size = *parsed;
    }
  }
  if (!call.vec3(position, "label", label.position)) return false;
  label.text = display_text(L, position + 1);
  scene.labels.push_back(std::move(label));
  return true;
}

bool scene_sprite(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  lua_settop(L, 3);  // missing arguments as nils, so that copies go above them
  if (!call.ok(check_mark_limit(scene))) return false;
  StackTop top(L);
  int options;
  if (!point_form(call, options)) return false;
  SceneSprite sprite;
  sprite.color = Color::of(accent_token);
  // The position is read first, while it is still on top of the stack and -1 names it.
  if (!call.vec3(-1, "sprite", sprite.position)) return false;
  if (options != 0) {
    std::optional<double> value;
    if (!call.optional_number(options, "size", value)) return false;
    if (value) sprite.size = clamp_float(narrow_float(*value), 1, 2048);
    std::optional<std::uint32_t> texture;
    if (!call.texture(scene, options, texture)) return false;
    std::optional<std::string> asset;
    if (!call.optional_string(options, "asset", asset)) return false;
    std::optional<std::uint32_t> asset_index;
    if (asset) {
      // The asset is looked up even when a texture is given too, so an unknown name fails the call
      // in either case.
      auto index = asset_ref_index(scene, *asset);
      if (!index) return call.fail(std::move(index.error()));
      asset_index = *index;
    }
    // A texture wins over an asset when both are present. With neither, has_image keeps its
    // default.
    if (auto image = texture ? texture : asset_index) {
      sprite.has_image = 1;
      sprite.image = *image;
    }
    if (!call.scene_color(options, accent_token, sprite.color)) return false;
    if (!call.optional_number(options, "glow", value)) return false;
    if (value) sprite.glow = clamp_float(narrow_float(*value), 0, 16);
  }
  scene.sprites.push_back(sprite);
  return true;
}

bool scene_environment(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  int props;
  if (!call.table_argument(2, true, props)) return false;
  std::optional<std::string> asset;
  if (!call.optional_string(props, "asset", asset)) return false;
  if (!asset) return call.fail("s:environment needs asset = \"name.hdr\"");
  auto index = asset_ref_index(scene, *asset);
  if (!index) return call.fail(std::move(index.error()));
  // Without further props the intensity is 1 and the environment is not shown as background.
  SceneEnvironment environment{*index, 1, false};
  std::optional<double> value;
  if (!call.optional_number(props, "intensity", value)) return false;
  if (value) environment.intensity = clamp_float(narrow_float(*value), 0, 16);
  {
    StackTop top(L);
    push_raw_field(L, props, "background");
    // Lua's truth rules apply: only nil and false turn the background off, so 0 turns it on.
    environment.background = lua_toboolean(L, -1) != 0;
  }
  // Stored last, so a failed call leaves the previous environment in place and a successful one
  // replaces it.
  scene.environment = environment;
  return true;
}

// Draws a square grid centred on the y axis. The defaults, size 10 and step 1, give 10 cells, so
// 11 lines run each way from -5 to 5.
bool scene_grid(SceneCall& call, Scene& scene) {
  int props;
  if (!call.table_argument(2, false, props)) return false;
  std::optional<double> value;
  if (!call.optional_number(props, "size", value)) return false;
  float size = value ? std::fabs(narrow_float(*value)) : 10.0f;
  // NaN is tested on its own because std::max does not reliably replace it. The sign was dropped
  // above, so -10 works like 10.
  size = std::isnan(size) ? 0.1f : std::max(size, 0.1f);
  if (!call.optional_number(props, "step", value)) return false;
  float step = value ? std::fabs(narrow_float(*value)) : 1.0f;
  step = std::isnan(step) ? 0.01f : std::max(step, 0.01f);
  if (!call.optional_number(props, "y", value)) return false;
  float y = value ? narrow_float(*value) : 0.0f;
  float cells = std::round(size / step);
  // The upper bound is the largest float below 2^31, which keeps the conversion to int defined
  // before the count is narrowed to between 1 and 200.
  int n = std::isnan(cells) ? 0 : static_cast<int>(std::clamp(cells, -2147483648.0f, 2147483520.0f));
  n = std::clamp(n, 1, 200);
  float h = size / 2;
  Color border = Color::of(border_token);
  for (int k = 0; k <= n; ++k) {
    // The spacing follows from the rounded cell count, not from the step, so the lines always end
    // at the edges: size 10 with step 3 gives 3 cells of about 3.33.
    float c = static_cast<float>(k) * size / static_cast<float>(n) - h;
    if (!call.ok(check_mark_limit(scene))) return false;
    scene.lines.push_back(SceneLine{{c, y, -h}, {c, y, h}, border, 1});
    scene.lines.push_back(SceneLine{{-h, y, c}, {h, y, c}, border, 1});
  }
  return true;
}

// Draws three lines from the origin along the positive axes, each with a label at its end. The
// size is not clamped, and a negative one turns the axes around.
bool scene_axes(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  int props;
  if (!call.table_argument(2, false, props)) return false;
  std::optional<double> value;
  if (!call.optional_number(props, "size", value)) return false;
  float size = value ? narrow_float(*value) : 1.0f;
  std::string names[3] = {"x", "y", "z"};
  if (props != 0) {
    StackTop top(L);
    push_raw_field(L, props, "labels");
    if (!lua_isnil(L, -1)) {
      if (!lua_istable(L, -1)) return call.fail_prop("labels", "table", -1);
      int labels = lua_gettop(L);
      for (int k = 0; k < 3; ++k) {
        lua_rawgeti(L, labels, k + 1);
        int type = lua_type(L, -1);
        if (type == LUA_TNIL) {
          // A gap in `labels` removes that axis's name: {"East"} names x and leaves y and z bare.
          // Without `labels`, the names x, y and z stay.
          names[k].clear();
        } else if (type == LUA_TSTRING || type == LUA_TNUMBER) {
          names[k] = display_text(L, -1);
        } else {
          return call.fail_prop("labels", "string", -1);
        }
        lua_pop(L, 1);
      }
    }
  }
  Color muted = Color::of(muted_token);
  for (int k = 0; k < 3; ++k) {
    Vec3 e{0, 0, 0};
    // `e` is the unit vector of axis k, so scaling it by a length moves along that axis alone.
    e[static_cast<std::size_t>(k)] = 1;
    if (!call.ok(check_mark_limit(scene))) return false;
    scene.lines.push_back(SceneLine{{0, 0, 0}, {size * e[0], size * e[1], size * e[2]}, muted, 1});
    if (!names[k].empty()) {
      // The label sits 8 percent beyond the end of its axis: at size 2 it is placed at 2.16.
      float reach = 1.08f * size;
      scene.labels.push_back(SceneLabel{{reach * e[0], reach * e[1], reach * e[2]}, names[k], muted, TextSize::Xs});
    }
  }
  return true;
}

}  // namespace tessarin::visuals
