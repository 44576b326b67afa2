/*
 * Adds faces to a scene and holds the limit and asset helpers that the marks use. push_smooth_face
 * and push_polygon both go through push_face, which checks the face limit and the coordinates
 * before it stores anything. A face takes the scene's texture and material as they are at that
 * moment, so these must be set before it is added.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "visuals/scene/scene.hpp"

namespace tessarin::visuals {
namespace {

Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Unit length, or straight up when too short to have a direction.
Vec3 normalised_or_up(const Vec3& v) {
  float length = std::sqrt(dot(v, v));
  // The negated test also catches a NaN length, so no division by zero or NaN follows.
  if (!(length >= 1e-9f)) return {0, 1, 0};
  return {v[0] / length, v[1] / length, v[2] / length};
}

}  // namespace

// Needs at least three corners. Those past the fourth are checked for finite values but not
// stored.
SceneDone push_face(Scene& scene, std::span<const Vec3> corners, const Color& color, std::optional<Vec3> hint,
                    bool double_sided) {
  if (scene.faces.size() >= max_scene_faces) return std::unexpected("a scene draws at most 500000 faces");
  for (const Vec3& corner : corners) {
    for (float c : corner) {
      if (!std::isfinite(c)) return std::unexpected("a scene vertex is NaN or infinite");
    }
  }
  std::size_t n = std::min<std::size_t>(corners.size(), 4);
  // A quad uses its diagonals, which gives a direction even when two neighbouring corners
  // coincide. The unit square (0,0,0), (1,0,0), (1,1,0), (0,1,0) yields (0,0,2), so
  // counterclockwise corners face the viewer.
  Vec3 raw = n == 4 ? cross(minus(corners[2], corners[0]), minus(corners[3], corners[1]))
                    : cross(minus(corners[1], corners[0]), minus(corners[2], corners[0]));
  Vec3 normal = normalised_or_up(raw);
  // The hint only chooses the side the normal points to; the corner order stays as given.
  if (hint && dot(*hint, normal) < 0) normal = {-normal[0], -normal[1], -normal[2]};
  Face face;
  for (std::size_t i = 0; i < n; ++i) face.positions[i] = corners[i];
  face.normal = normal;
  face.color = color;
  face.double_sided = double_sided;
  face.count = static_cast<std::uint8_t>(n);
  face.texture = scene.texture;
  face.material = scene.material;
  scene.faces.push_back(face);
  return {};
}

SceneDone push_smooth_face(Scene& scene, std::span<const Vec3> corners, std::span<const Vec3> normals,
                           const Color& color) {
  Vec3 hint{0, 0, 0};
  // The sum is not normalised because push_face uses only the sign of its dot product.
  for (const Vec3& n : normals) hint = {hint[0] + n[0], hint[1] + n[1], hint[2] + n[2]};
  if (auto added = push_face(scene, corners, color, hint, false); !added) return added;
  std::array<Vec3, 4> smooth{};
  for (std::size_t i = 0; i < std::min<std::size_t>(normals.size(), 4); ++i) smooth[i] = normalised_or_up(normals[i]);
  // back() is the face just added, so this must follow the successful push_face above.
  scene.faces.back().vertex_normals = smooth;
  return {};
}

SceneDone push_polygon(Scene& scene, std::span<const Vec3> corners, const Color& color, std::optional<Vec3> hint,
                       bool double_sided) {
  if (corners.size() < 3) return {};
  if (corners.size() <= 4) return push_face(scene, corners, color, hint, double_sided);
  // Fans out from the first corner, which suits convex outlines: five corners give 0-1-2, 0-2-3
  // and 0-3-4. If a triangle is refused, those before it stay in the scene.
  for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
    Vec3 triangle[3] = {corners[0], corners[k], corners[k + 1]};
    if (auto added = push_face(scene, triangle, color, hint, double_sided); !added) return added;
  }
  return {};
}

// The four kinds of mark share one limit. This only tells whether it has been reached, so callers
// ask before they add.
SceneDone check_mark_limit(const Scene& scene) {
  if (scene.lines.size() + scene.points.size() + scene.labels.size() + scene.sprites.size() >= max_scene_marks) {
    return std::unexpected("a scene draws at most 20000 lines, points, and labels");
  }
  return {};
}

std::expected<std::uint32_t, std::string> asset_ref_index(Scene& scene, std::string_view name) {
  auto found = find_asset(scene.assets, name);
  if (!found) return std::unexpected(std::move(found.error()));
  std::string key = fmt::format("asset:{}", name);
  // An asset used again gets its existing index, so each key is listed once; entries are only
  // appended here, which keeps earlier indices valid.
  for (std::size_t i = 0; i < scene.asset_refs.size(); ++i) {
    if (scene.asset_refs[i].key == key) return static_cast<std::uint32_t>(i);
  }
  scene.asset_refs.push_back(AssetRef{std::move(key), *found});
  return static_cast<std::uint32_t>(scene.asset_refs.size() - 1);
}

}  // namespace tessarin::visuals
