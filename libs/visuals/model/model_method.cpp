// s:model: places the cached triangles of a glTF model (fit, scale, rotate,
// at) and adds them as faces, the call's color, texture and material props
// over the model's own.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "visuals/model/model.hpp"
#include "visuals/scene/scene_call.hpp"
#include "visuals/views/lua_reads.hpp"

namespace tessarin::visuals {
namespace {

// at / scale / rotate: nil keeps `fallback`, a number `number_as`, else a vector.
bool placement_prop(SceneCall& call, int props, std::string_view prop, std::string_view name, Vec3 fallback,
                    bool number_is_y, Vec3& out) {
  lua_State* L = call.L;
  StackTop top(L);
  // The absolute `props` index stays valid as the stack grows. Both early returns set `out` first:
  // nil gives the fallback, a number spreads over the axes or goes to y alone, so scale 2 becomes
  // {2, 2, 2} and rotate 90 becomes {0, 90, 0}. A number given for `at` is not spread; it goes on
  // to the vector reader.
  push_raw_field(L, props, prop);
  out = fallback;
  if (lua_isnil(L, -1)) return true;
  if (lua_type(L, -1) == LUA_TNUMBER && !prop.starts_with("at")) {
    float v = narrow_float(lua_tonumber(L, -1));
    out = number_is_y ? Vec3{0, v, 0} : Vec3{v, v, v};
    return true;
  }
  return call.vec3(-1, name, out);
}

}  // namespace

bool scene_model(SceneCall& call, Scene& scene) {
  lua_State* L = call.L;
  int props;
  if (!call.table_argument(2, true, props)) return false;
  std::optional<std::string> asset;
  if (!call.optional_string(props, "asset", asset)) return false;
  if (!asset) return call.fail("s:model needs asset = \"name.glb\"");
  if (!scene.model_cache) return call.fail("s:model: no model cache in this run");
  auto loaded = load_model(scene.assets, *scene.model_cache, *asset);
  if (!loaded) return call.fail(std::move(loaded.error()));
  const LoadedModel& model = **loaded;

  Vec3 at, scale, rotate;
  if (!placement_prop(call, props, "at", "model at", {0, 0, 0}, false, at) ||
      !placement_prop(call, props, "scale", "model scale", {1, 1, 1}, false, scale)) {
    return false;
  }
  Vec3 centre{0, 0, 0};
  std::optional<double> fit;
  if (!call.optional_number(props, "fit", fit)) return false;
  if (fit) {
    // Fit makes the longest side of the bounds equal |fit|, on top of `scale`: sides 2, 4, 1 with
    // fit 8 give a factor of 2. The tiny starting value keeps the division defined for a model
    // with no extent, and fabs keeps a negative fit from mirroring it. Only with fit does `centre`
    // move to the middle of the bounds; otherwise the model turns about its own origin.
    float longest = 0.000001f;
    for (int a = 0; a < 3; ++a) longest = std::max(longest, model.bounds_max[a] - model.bounds_min[a]);
    float factor = std::fabs(narrow_float(*fit)) / longest;
    for (int a = 0; a < 3; ++a) {
      scale[a] *= factor;
      centre[a] = (model.bounds_min[a] + model.bounds_max[a]) / 2;
    }
  }
  if (!placement_prop(call, props, "rotate", "rotate", {0, 0, 0}, true, rotate)) return false;
  float sx = std::sin(rotate[0] * 0.017453292f), cx = std::cos(rotate[0] * 0.017453292f);
  float sy = std::sin(rotate[1] * 0.017453292f), cy = std::cos(rotate[1] * 0.017453292f);
  float sz = std::sin(rotate[2] * 0.017453292f), cz = std::cos(rotate[2] * 0.017453292f);
  // The product Rz * Ry * Rx, from degrees: a point turns about x first, then y, then z. With
  // rotate {0, 90, 0}, {1, 0, 0} goes to {0, 0, -1}.
  const float R[3][3] = {{cy * cz, sx * sy * cz - cx * sz, cx * sy * cz + sx * sz},
                         {cy * sz, sx * sy * sz + cx * cz, cx * sy * sz - sx * cz},
                         {-sy, sx * cy, cx * cy}};
  auto turn = [&](const Vec3& v) -> Vec3 {
    return {R[0][0] * v[0] + R[0][1] * v[1] + R[0][2] * v[2], R[1][0] * v[0] + R[1][1] * v[1] + R[1][2] * v[2],
            R[2][0] * v[0] + R[2][1] * v[1] + R[2][2] * v[2]};
  };

  std::optional<Color> color;
  {
    StackTop top(L);
    push_raw_field(L, props, "color");
    auto read = read_material_color(L, -1);
    if (!read) return call.fail(std::move(read.error()));
    color = *read;
  }
  std::optional<std::uint32_t> texture;
  if (!call.texture(scene, props, texture)) return false;

  // Each model image is looked up once per call.
  std::vector<std::optional<std::uint32_t>> image_refs(model.images.size());
  // The key joins asset and image number, so a later call with the same model finds the entry
  // already in `asset_refs`. An `index` equal to the size means no match, and is also the slot the
  // push then fills.
  auto image_ref = [&](std::uint32_t image) -> std::uint32_t {
    if (image_refs[image]) return *image_refs[image];
    std::string key = fmt::format("model:{}:{}", *asset, image);
    std::uint32_t index = static_cast<std::uint32_t>(scene.asset_refs.size());
    for (std::size_t i = 0; i < scene.asset_refs.size(); ++i) {
      if (scene.asset_refs[i].key == key) index = static_cast<std::uint32_t>(i);
    }
    if (index == scene.asset_refs.size()) scene.asset_refs.push_back(AssetRef{std::move(key), model.images[image]});
    image_refs[image] = index;
    return index;
  };

  // The call's props over each of the model's materials, read once a material.
  std::vector<std::optional<Material>> looks(model.materials.size());
  for (const ModelTriangle& triangle : model.triangles) {
    const ModelMaterial& own = model.materials[triangle.material];
    auto& look = looks[triangle.material];
    if (!look) {
      Material material;
      if (!call.material(props, own.material, material)) return false;
      look = material;
    }
    // Material and texture are not arguments of the push calls below, so they must be on the scene
    // before each face is pushed.
    scene.material = *look;
    // A triangle without uvs gets no texture, even when the call names one. Otherwise the call's
    // texture wins over the material's own image.
    if (!triangle.uvs) {
      scene.texture.reset();
    } else if (texture) {
      scene.texture = texture;
    } else if (own.image && *own.image < model.images.size()) {
      scene.texture = image_ref(*own.image);
    } else {
      scene.texture.reset();
    }
    Vec3 corners[3];
    for (int k = 0; k < 3; ++k) {
      Vec3 p = triangle.positions[k];
      // The order matters: centre, scale, turn, then move. With centre {1, 0, 0}, scale 2, a y
      // turn of 90 and at {10, 0, 0}, the point {3, 0, 0} becomes {4, 0, 0}, {0, 0, -4} and last
      // {10, 0, -4}.
      Vec3 local{(p[0] - centre[0]) * scale[0], (p[1] - centre[1]) * scale[1], (p[2] - centre[2]) * scale[2]};
      Vec3 turned = turn(local);
      corners[k] = {turned[0] + at[0], turned[1] + at[1], turned[2] + at[2]};
    }
    Color face_color = color ? *color : Color::of(ThemeToken::rgb(own.color));
    // The material's opacity goes with its own color only; a color from the call keeps the alpha
    // it came with.
    if (!color) face_color.alpha = own.opacity;
    if (triangle.normals) {
      Vec3 normals[3];
      for (int k = 0; k < 3; ++k) {
        const Vec3& n = (*triangle.normals)[k];
        // Normals are divided by the scale so they stay perpendicular to a stretched surface:
        // scale {2, 1, 1} tilts {0.707, 0.707, 0} to about {0.447, 0.894, 0}. A zero normal
        // becomes {0, 1, 0} before the turn.
        Vec3 q{n[0] / scale[0], n[1] / scale[1], n[2] / scale[2]};
        float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        Vec3 unit = length >= 1e-9f ? Vec3{q[0] / length, q[1] / length, q[2] / length} : Vec3{0, 1, 0};
        normals[k] = turn(unit);
      }
      if (!call.ok(push_smooth_face(scene, corners, normals, face_color))) return false;
    } else if (!call.ok(push_face(scene, corners, face_color, std::nullopt, false))) {
      return false;
    }
    // The face just pushed is the last one, so this must follow a successful push. A triangle
    // fills three of the four uv slots.
    Face& face = scene.faces.back();
    face.double_sided = own.double_sided;
    if (triangle.uvs) face.uvs = std::array<Vec2, 4>{(*triangle.uvs)[0], (*triangle.uvs)[1], (*triangle.uvs)[2], Vec2{}};
  }
  return true;
}

}  // namespace tessarin::visuals
