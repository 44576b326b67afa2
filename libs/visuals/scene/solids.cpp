// s:box, s:cylinder, s:sphere and s:mesh: props in their fixed order, then
// the faces through the adders. Faces added before a failure stay.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

constexpr float two_pi = 2 * std::numbers::pi_v<float>;

// The material and texture every solid sets before its first face.
bool solid_look(SceneCall& call, Scene& scene, int props) {
  // Starts from the default material, and the texture is overwritten even when absent, so nothing
  // carries over from the solid before. The face adders copy both from the scene, which is why
  // this must run before the first push.
  Material material;
  if (!call.material(props, Material{}, material)) return false;
  scene.material = material;
  std::optional<std::uint32_t> texture;
  if (!call.texture(scene, props, texture)) return false;
  scene.texture = texture;
  return true;
}

// A required position prop.
bool position_prop(SceneCall& call, int props, std::string_view prop, std::string_view name, Vec3& out) {
  // `prop` is the key looked up and `name` the wording of the failure. Nil is not a table, so vec3
  // refuses it, and that makes the position required.
  StackTop top(call.L);
  push_raw_field(call.L, props, prop);
  return call.vec3(-1, name, out);
}

}  // namespace

// `at` is the centre of the box, unlike the cylinder, where it is the middle of the base.
bool scene_box(SceneCall& call, Scene& scene) {
  int props;
  if (!call.table_argument(2, true, props) || !solid_look(call, scene, props)) return false;
  Vec3 at;
  if (!position_prop(call, props, "at", "box at", at)) return false;
  Vec3 size{1, 1, 1};
  {
    StackTop top(call.L);
    push_raw_field(call.L, props, "size");
    // A number gives a cube and nil keeps the unit size. A table goes through vec3, where missing
    // components become 0, so {2, 1} is a box with no depth.
    if (lua_type(call.L, -1) == LUA_TNUMBER) {
      float s = narrow_float(lua_tonumber(call.L, -1));
      size = {s, s, s};
    } else if (!lua_isnil(call.L, -1) && !call.vec3(-1, "box size", size)) {
      return false;
    }
  }
  Color color;
  if (!call.scene_color(props, accent_token, color)) return false;
  // With at y = 1 and size y = 2, y0 is 0 and y1 is 2.
  float x0 = at[0] - size[0] / 2, x1 = at[0] + size[0] / 2;
  float y0 = at[1] - size[1] / 2, y1 = at[1] + size[1] / 2;
  float z0 = at[2] - size[2] / 2, z1 = at[2] + size[2] / 2;
  struct Side {
    Vec3 axis;
    Vec3 corners[4];
  };
  // `axis` is passed as the normal hint. The corner order is shared by all six sides so that one
  // set of uvs fits them: on the upright sides the first two corners are at y0 and the last two at
  // y1.
  const Side sides[6] = {
      {{0, 0, 1}, {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}},
      {{0, 0, -1}, {{x1, y0, z0}, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}}},
      {{1, 0, 0}, {{x1, y0, z1}, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}}},
      {{-1, 0, 0}, {{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}}},
      {{0, 1, 0}, {{x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}, {x0, y1, z0}}},
      {{0, -1, 0}, {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}},
  };
  for (const Side& side : sides) {
    if (!call.ok(push_face(scene, side.corners, color, side.axis, false))) return false;
    // push_face takes no uvs, so they are written to the face it just added; this is valid only
    // directly after a successful push. The v coordinate is 1 at the first two corners and 0 at
    // the last two.
    scene.faces.back().uvs = std::array<Vec2, 4>{{{0, 1}, {1, 1}, {1, 0}, {0, 0}}};
  }
  return true;
}

// Builds n smooth side quads, then two flat caps. The body runs from at y to at y + height, so y =
// 2 with height 3 spans 2 to 5, and a negative height grows downward. At the default detail of 24
// it adds 24 quads and two fans of 22 triangles, 68 faces in all.
bool scene_cylinder(SceneCall& call, Scene& scene) {
  int props;
  if (!call.table_argument(2, true, props) || !solid_look(call, scene, props)) return false;
  Vec3 at;
  if (!position_prop(call, props, "at", "cylinder at", at)) return false;
  std::optional<double> value;
  if (!call.optional_number(props, "radius", value)) return false;
  // A negative radius counts as its absolute value; height keeps its sign.
  float r = value ? std::fabs(narrow_float(*value)) : 0.5f;
  if (!call.optional_number(props, "height", value)) return false;
  float h = value ? narrow_float(*value) : 1.0f;
  Color color;
  if (!call.scene_color(props, accent_token, color)) return false;
  if (!call.optional_whole(props, "detail", true, value)) return false;
  // Clamped while still a double, so even the largest u32 fits the int: 3 becomes 6 and 100
  // becomes 64.
  int n = value ? static_cast<int>(std::clamp(*value, 6.0, 64.0)) : 24;
  // Point i of n around the y axis at height y. With n = 24, i = 6 is a quarter turn and lies at
  // at z + r; i = n comes back to the start, apart from float rounding.
  auto ring = [&](int i, float y) -> Vec3 {
    float a = static_cast<float>(i) * two_pi / static_cast<float>(n);
    return {at[0] + r * std::cos(a), y, at[2] + r * std::sin(a)};
  };
  for (int i = 0; i < n; ++i) {
    Vec3 corners[4] = {ring(i, at[1]), ring(i + 1, at[1]), ring(i + 1, at[1] + h), ring(i, at[1] + h)};
    Vec3 normals[4];
    // The normals point straight out from the axis, with y 0, and need no unit length because
    // push_smooth_face normalises them.
    for (int k = 0; k < 4; ++k) normals[k] = {corners[k][0] - at[0], 0, corners[k][2] - at[2]};
    if (!call.ok(push_smooth_face(scene, corners, normals, color))) return false;
    // The texture wraps once around the side: for i = 6 of 24, u runs from 0.25 to about 0.292.
    float u0 = static_cast<float>(i) / static_cast<float>(n), u1 = static_cast<float>(i + 1) / static_cast<float>(n);
    scene.faces.back().uvs = std::array<Vec2, 4>{{{u0, 1}, {u1, 1}, {u1, 0}, {u0, 0}}};
  }
  scene.texture.reset();  // the caps carry no texture
  // With a negative height the cap at at y + h is the lower one, so both hints flip to keep the
  // caps facing away from the body.
  float s = std::signbit(h) ? -1.0f : 1.0f;
  std::vector<Vec3> cap(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) cap[static_cast<std::size_t>(k)] = ring(k, at[1] + h);
  if (!call.ok(push_polygon(scene, cap, color, Vec3{0, s, 0}, false))) return false;
  for (int k = 0; k < n; ++k) cap[static_cast<std::size_t>(k)] = ring(k, at[1]);
  return call.ok(push_polygon(scene, cap, color, Vec3{0, -s, 0}, false));
}

// Builds n bands from the +y pole down, each with 2n steps around: 648 faces at the default detail
// of 18, and 4608 at the largest, 48.
bool scene_sphere(SceneCall& call, Scene& scene) {
  int props;
  if (!call.table_argument(2, true, props) || !solid_look(call, scene, props)) return false;
  Vec3 at;
  if (!position_prop(call, props, "at", "sphere at", at)) return false;
  std::optional<double> value;
  if (!call.optional_number(props, "radius", value)) return false;
  float r = value ? std::fabs(narrow_float(*value)) : 0.5f;
  Color color;
  if (!call.scene_color(props, accent_token, color)) return false;
  // Read as signed, so a negative detail is clamped to 6 here, whereas the cylinder refuses it.
  if (!call.optional_whole(props, "detail", false, value)) return false;
  int n = value ? static_cast<int>(std::clamp(*value, 6.0, 48.0)) : 18;
  const float pi = std::numbers::pi_v<float>;
  // Offset from the centre: theta is the angle down from +y and phi the turn around the y axis.
  auto offset = [&](float theta, float phi) -> Vec3 {
    return {r * std::sin(theta) * std::cos(phi), r * std::cos(theta), r * std::sin(theta) * std::sin(phi)};
  };
  float fn = static_cast<float>(n);
  for (int w = 0; w < n; ++w) {
    float t0 = static_cast<float>(w) * pi / fn, t1 = static_cast<float>(w + 1) * pi / fn;
    for (int j = 0; j < 2 * n; ++j) {
      float p0 = static_cast<float>(j) * pi / fn, p1 = static_cast<float>(j + 1) * pi / fn;
      // A and B lie on the band's upper ring, C and D on its lower one.
      Vec3 o[4] = {offset(t0, p0), offset(t0, p1), offset(t1, p1), offset(t1, p0)};  // A B C D
      Vec2 uv[4] = {{static_cast<float>(j) / (2 * fn), static_cast<float>(w) / fn},
                    {static_cast<float>(j + 1) / (2 * fn), static_cast<float>(w) / fn},
                    {static_cast<float>(j + 1) / (2 * fn), static_cast<float>(w + 1) / fn},
                    {static_cast<float>(j) / (2 * fn), static_cast<float>(w + 1) / fn}};
      int order[4] = {0, 1, 2, 3};
      int count = 4;
      // At the top pole A and B are the same point, and at the bottom pole C and D are, so one of
      // them is dropped and the band becomes triangles instead of quads with a zero-length edge. n
      // is at least 6, so the first and last bands are never the same.
      if (w == 0) {
        order[1] = 2, order[2] = 3, count = 3;  // A, C, D
      } else if (w == n - 1) {
        count = 3;  // A, B, C
      }
      Vec3 corners[4], normals[4];
      std::array<Vec2, 4> uvs{};
      // `order` picks corner, normal and uv together, so they stay matched when B is skipped. The
      // offset itself serves as the normal direction. Only `count` entries are filled, hence the
      // spans below; the unused uv slot stays zero.
      for (int k = 0; k < count; ++k) {
        const Vec3& d = o[order[k]];
        corners[k] = {at[0] + d[0], at[1] + d[1], at[2] + d[2]};
        normals[k] = d;
        uvs[static_cast<std::size_t>(k)] = uv[order[k]];
      }
      auto c = std::span<const Vec3>(corners, static_cast<std::size_t>(count));
      auto nm = std::span<const Vec3>(normals, static_cast<std::size_t>(count));
      if (!call.ok(push_smooth_face(scene, c, nm, color))) return false;
      scene.faces.back().uvs = uvs;
    }
  }
  return true;
}

// Vertices are read in full first because faces refer to them by index, then the optional uvs,
// then each face is added as it is read. The three lists end at the first nil, so entries after a
// hole are not seen.
bool scene_mesh(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  int props;
  if (!call.table_argument(2, true, props) || !solid_look(call, scene, props)) return false;
  Color color;
  if (!call.scene_color(props, accent_token, color)) return false;
  StackTop top(L);
  push_raw_field(L, props, "vertices");
  int vertices_table = lua_gettop(L);
  if (!lua_istable(L, vertices_table)) return call.fail_prop("vertices", "table", vertices_table);
  std::vector<Vec3> vertices;
  for (int i = 1;; ++i) {
    lua_rawgeti(L, vertices_table, i);
    if (lua_isnil(L, -1)) break;
    Vec3 v;
    if (!call.vec3(-1, "mesh vertex", v)) return false;
    vertices.push_back(v);
    lua_pop(L, 1);
  }
  // Drops the nil that ended the loop, so that the next table lands at a known stack position.
  lua_settop(L, vertices_table);
  push_raw_field(L, props, "uvs");
  int uvs_table = lua_gettop(L);
  // Absent and empty differ: an empty list still takes the textured path below, where each corner
  // gets uv {0, 0}.
  std::optional<std::vector<Vec2>> uvs;
  if (!lua_isnil(L, uvs_table)) {
    if (!lua_istable(L, uvs_table)) return call.fail_prop("uvs", "table", uvs_table);
    uvs.emplace();
    for (int i = 1;; ++i) {
      // Resetting the stack on each round puts the entry at uvs_table + 1, the position the
      // component reads rely on.
      lua_settop(L, uvs_table);
      lua_rawgeti(L, uvs_table, i);
      if (lua_isnil(L, -1)) break;
      if (!lua_istable(L, -1)) return call.fail_prop("uvs", "table", -1);
      Vec2 uv;
      for (int k = 0; k < 2; ++k) {
        lua_rawgeti(L, uvs_table + 1, k + 1);
        auto value = number_at(L, -1);
        if (!value) return call.fail_prop("uvs", "number", -1);
        uv[static_cast<std::size_t>(k)] = narrow_float(*value);
        lua_pop(L, 1);
      }
      uvs->push_back(uv);
    }
  }
  lua_settop(L, uvs_table);
  push_raw_field(L, props, "faces");
  int faces_table = lua_gettop(L);
  if (!lua_istable(L, faces_table)) return call.fail_prop("faces", "table", faces_table);
  std::vector<std::uint32_t> indices;
  std::vector<Vec3> corners;
  for (int f = 1;; ++f) {
    lua_settop(L, faces_table);
    lua_rawgeti(L, faces_table, f);
    if (lua_isnil(L, -1)) break;
    int face = lua_gettop(L);
    if (!lua_istable(L, face)) return call.fail_prop("faces", "table", face);
    indices.clear();
    corners.clear();
    for (int i = 1;; ++i) {
      lua_rawgeti(L, face, i);
      if (lua_isnil(L, -1)) break;
      auto k = whole_number_at(L, -1, true);
      if (!k) return call.fail_prop("faces", "unsigned integer", -1);
      // Indices count from 1 as in Lua. Refusing 0 and anything past the list keeps the
      // subtraction below within the vector.
      if (*k < 1 || *k > static_cast<double>(vertices.size())) {
        return call.fail(fmt::format("mesh face index {} is out of range", static_cast<std::uint32_t>(*k)));
      }
      // Kept in step with `corners`, because the uvs are looked up by vertex index and not by
      // position.
      indices.push_back(static_cast<std::uint32_t>(*k));
      corners.push_back(vertices[static_cast<std::size_t>(*k) - 1]);
      lua_pop(L, 1);
    }
    // The fan is made here rather than in push_polygon, since each triangle's uvs must be set
    // right after its own push. Four corners give triangles 0 1 2 and 0 2 3, where push_polygon
    // would record a single quad. With fewer than 3 corners the other branch runs and adds
    // nothing.
    if (uvs && corners.size() >= 3) {
      // Takes the same 1-based index as the face. A uvs list shorter than the vertices is allowed,
      // and the vertices past its end get {0, 0}.
      auto uv_at = [&](std::uint32_t k) -> Vec2 { return k <= uvs->size() ? (*uvs)[k - 1] : Vec2{0, 0}; };
      for (std::size_t q = 1; q + 1 < corners.size(); ++q) {
        Vec3 triangle[3] = {corners[0], corners[q], corners[q + 1]};
        if (!call.ok(push_face(scene, triangle, color, std::nullopt, true))) return false;
        scene.faces.back().uvs = std::array<Vec2, 4>{uv_at(indices[0]), uv_at(indices[q]), uv_at(indices[q + 1]),
                                                     Vec2{0, 0}};
      }
    } else if (!call.ok(push_polygon(scene, corners, color, std::nullopt, true))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessarin::visuals
