// The scene recorder: what a `ui.scene` draw builds through its `Scene`
// userdata (faces of solids, lines, points, labels, sprites, the image
// references and an optional environment), checked on the way in. Nothing
// is rendered here; the test run inspects the recording and drops it.
//
// Geometry is single precision with y up. One recorder per draw call, on
// the run's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "visuals/runner/run_visual.hpp"
#include "visuals/text/text_values.hpp"
#include "visuals/views/color.hpp"

namespace tessarin::visuals {

using Vec3 = std::array<float, 3>;
using Vec2 = std::array<float, 2>;

inline constexpr std::size_t max_scene_faces = 500'000;
inline constexpr std::size_t max_scene_marks = 20'000;

struct Material {
  float roughness = 0.55f;  // 0.02..1
  float metal = 0;          // 0..1
  float glow = 0;           // 0..8
  float glass = 0;          // 0..1
  float ior = 1.5f;         // 1..3
  float dispersion = 0;     // 0..1
  friend bool operator==(const Material&, const Material&) = default;
};

struct Face {
  std::optional<std::array<Vec3, 4>> vertex_normals;  // smooth shading; absent: flat
  std::optional<std::array<Vec2, 4>> uvs;
  std::optional<std::uint32_t> texture;  // index into Scene::asset_refs
  Color color;
  std::array<Vec3, 4> positions{};  // slots past `count` are zero
  Vec3 normal{0, 1, 0};
  Material material;
  bool double_sided = false;
  std::uint8_t count = 3;
};

// An image a scene refers to. "asset:<name>" keys carry the asset's file
// bytes; model images ("model:<asset>:<index>") carry their encoded bytes,
// or nothing once they are already decoded.
struct AssetRef {
  std::string key;
  AssetBytes encoded;
};

struct SceneLine {
  Vec3 start{};
  Vec3 end{};
  Color color;
  float width = 1;  // 0.25..12
};

struct ScenePoint {
  Vec3 position{};
  Color color;
  float radius = 3;  // 0.5..24
  std::optional<std::string> hint;
};

struct SceneLabel {
  Vec3 position{};
  std::string text;
  Color color;
  TextSize size = TextSize::Xs;
};

struct SceneEnvironment {
  std::uint32_t asset = 0;  // index into Scene::asset_refs
  float intensity = 1;      // 0..16
  bool background = false;
};

struct SceneSprite {
  std::uint32_t has_image = 0;
  std::uint32_t image = 0;
  Color color;
  Vec3 position{};
  float size = 48;  // 1..2048
  float glow = 1;   // 0..16
};

struct Scene {
  std::vector<Face> faces;
  std::vector<SceneLine> lines;
  std::vector<ScenePoint> points;
  std::vector<SceneLabel> labels;
  std::vector<AssetRef> asset_refs;
  std::vector<SceneSprite> sprites;
  std::optional<std::uint32_t> texture;  // what the next faces carry
  AssetTable assets;
  std::shared_ptr<ModelCache> model_cache;
  double time = 0;
  Material material;  // what the next faces carry
  std::optional<SceneEnvironment> environment;
};

using SceneDone = std::expected<void, std::string>;

// The face adders the solids feed. Each checks the face limit first, then
// that every corner is finite; the face takes the scene's current texture
// and material. A hint only chooses the side the normal points to.
SceneDone push_face(Scene& scene, std::span<const Vec3> corners, const Color& color, std::optional<Vec3> hint,
                    bool double_sided);
// A single-sided face with one normal per corner (normalised here).
SceneDone push_smooth_face(Scene& scene, std::span<const Vec3> corners, std::span<const Vec3> normals,
                           const Color& color);
// Fewer than 3 corners add nothing; 3 or 4 one face; more a fan from corner 0.
SceneDone push_polygon(Scene& scene, std::span<const Vec3> corners, const Color& color, std::optional<Vec3> hint,
                       bool double_sided);
// The shared limit of lines, points, labels and sprites.
SceneDone check_mark_limit(const Scene& scene);
// Records the asset image `name` once and gives its index.
std::expected<std::uint32_t, std::string> asset_ref_index(Scene& scene, std::string_view name);

// Whether any face, line, point or label shows from a camera at `yaw` and
// `pitch` (radians) looking at the scene's bounds; sprites are not looked at.
bool scene_has_visible_geometry(const Scene& scene, float yaw, float pitch);

}  // namespace tessarin::visuals
