/*
 * Turns Lua arguments and props into checked C++ values for the method bodies. The SceneCall
 * readers share one contract: false means that `error` holds the message, and the method should
 * return false at once so that call_method can raise it. An absent prop is a success that leaves
 * the output empty or at its default. Values of the right type but outside a material's range are
 * clamped, not refused.
 */
#include <cmath>

#include <fmt/format.h>

#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {

// The bounds are inclusive: 4294967295 passes as unsigned, -1 only as signed, 2.5 never. NaN fails
// the trunc comparison because it differs from itself, and infinity fails the range test.
std::optional<double> whole_number_at(lua_State* state, int index, bool unsigned_only) {
  auto value = number_at(state, index);
  if (!value || std::trunc(*value) != *value) return std::nullopt;
  double lo = unsigned_only ? 0.0 : -2147483648.0;
  double hi = unsigned_only ? 4294967295.0 : 2147483647.0;
  if (*value < lo || *value > hi) return std::nullopt;
  return value;
}

// Positions count the receiver as 1, so the props of `s:box{...}` are reported as #2.
bool SceneCall::fail_argument(int position, std::string_view reason) {
  return fail(fmt::format("bad argument #{} to 'Scene.{}' ({})", position, method, reason));
}

bool SceneCall::fail_prop(std::string_view name, std::string_view wanted, int value_index) {
  return fail(fmt::format("bad value for '{}' in 'Scene.{}' ({})", name, method,
                          conversion_text(wanted, L, value_index)));
}

// 0 is not a valid Lua stack index, which lets the prop readers use it for "no table".
bool SceneCall::table_argument(int position, bool required, int& out) {
  int type = lua_type(L, position);
  if (!required && (type == LUA_TNONE || type == LUA_TNIL)) {
    out = 0;
    return true;
  }
  if (type != LUA_TTABLE) {
    if (type == LUA_TNONE) return fail_argument(position, "expected table, got no value");
    return fail_argument(position, conversion_text("table", L, position));
  }
  out = position;
  return true;
}

bool SceneCall::optional_number(int table, std::string_view name, std::optional<double>& out) {
  // Clearing first lets a caller reuse one optional for several props without an earlier value
  // showing through.
  out.reset();
  if (table == 0) return true;
  StackTop top(L);
  push_raw_field(L, table, name);
  if (lua_isnil(L, -1)) return true;
  out = number_at(L, -1);
  // Nil has already returned, so an empty result here means a value that did not convert.
  if (!out) return fail_prop(name, "number", -1);
  return true;
}

bool SceneCall::optional_string(int table, std::string_view name, std::optional<std::string>& out) {
  out.reset();
  if (table == 0) return true;
  StackTop top(L);
  push_raw_field(L, table, name);
  int type = lua_type(L, -1);
  if (type == LUA_TNIL) return true;
  // A number is accepted and turned into text; booleans, tables and the rest are refused.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return fail_prop(name, "string", -1);
  if (type == LUA_TNUMBER) {
    out = number_text(lua_tonumber(L, -1));
  } else {
    out = std::string(string_at(L, -1));
  }
  return true;
}

bool SceneCall::optional_whole(int table, std::string_view name, bool unsigned_only, std::optional<double>& out) {
  out.reset();
  if (table == 0) return true;
  StackTop top(L);
  push_raw_field(L, table, name);
  if (lua_isnil(L, -1)) return true;
  out = whole_number_at(L, -1, unsigned_only);
  if (!out) return fail_prop(name, unsigned_only ? "unsigned integer" : "integer", -1);
  return true;
}

bool SceneCall::vec3(int index, std::string_view name, Vec3& out) {
  // Pushing components would shift a negative index, so it is fixed first: -1 with 7 values on the
  // stack becomes 7.
  int absolute = index < 0 ? lua_gettop(L) + index + 1 : index;
  if (lua_type(L, absolute) != LUA_TTABLE) return fail(fmt::format("{} must be a {{x, y, z}} list", name));
  static constexpr const char* axes[] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k) {
    StackTop top(L);
    lua_rawgeti(L, absolute, k + 1);
    // The list slot wins and the named key fills in, separately per component: {1, z = 3} reads as
    // {1, 0, 3}.
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      push_raw_field(L, absolute, axes[k]);
    }
    if (lua_isnil(L, -1)) {
      out[k] = 0;
      continue;
    }
    auto value = number_at(L, -1);
    if (!value) return fail(fmt::format("{} component {}: {}", name, k + 1, conversion_text("number", L, -1)));
    out[k] = narrow_float(*value);
  }
  return true;
}

bool SceneCall::scene_color(int table, ThemeToken fallback, Color& out) {
  // The fallback is stored first, so both a missing table and a color that reads as empty keep it.
  out = Color::of(fallback);
  if (table == 0) return true;
  StackTop top(L);
  push_raw_field(L, table, "color");
  auto color = read_material_color(L, -1);
  if (!color) return fail(std::move(color.error()));
  if (*color) out = **color;
  return true;
}

bool SceneCall::material(int table, const Material& defaults, Material& out) {
  out = defaults;
  std::optional<double> value;
  if (!optional_number(table, "roughness", value)) return false;
  // Clamping makes roughness 0 into 0.02 and, below, glow 20 into 8.
  if (value) out.roughness = clamp_float(narrow_float(*value), 0.02, 1);
  if (!optional_number(table, "metal", value)) return false;
  if (value) out.metal = clamp_float(narrow_float(*value), 0, 1);
  if (!optional_number(table, "glow", value)) return false;
  if (value) out.glow = clamp_float(narrow_float(*value), 0, 8);
  // Read by hand because glass may be a boolean or a number; false, nil and other types leave the
  // default without a failure.
  if (table != 0) {
    StackTop top(L);
    push_raw_field(L, table, "glass");
    if (lua_type(L, -1) == LUA_TBOOLEAN) {
      if (lua_toboolean(L, -1)) {
        out.glass = 1;
        // Needs the roughness read above: 0.55 drops to 0.08, while 0.05 stays. A numeric glass
        // leaves roughness alone.
        out.roughness = std::fmin(out.roughness, 0.08f);
      }
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      out.glass = clamp_float(narrow_float(lua_tonumber(L, -1)), 0, 1);
    }
  }
  if (!optional_number(table, "ior", value)) return false;
  if (value) out.ior = clamp_float(narrow_float(*value), 1, 3);
  if (!optional_number(table, "dispersion", value)) return false;
  if (value) out.dispersion = clamp_float(narrow_float(*value), 0, 1);
  return true;
}

bool SceneCall::texture(Scene& scene, int table, std::optional<std::uint32_t>& out) {
  // No texture prop leaves this empty, which solid_look uses to clear the previous solid's
  // texture.
  out.reset();
  std::optional<std::string> name;
  if (!optional_string(table, "texture", name)) return false;
  if (!name) return true;
  auto index = asset_ref_index(scene, *name);
  if (!index) return fail(std::move(index.error()));
  out = *index;
  return true;
}

}  // namespace tessarin::visuals
