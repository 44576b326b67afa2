/*
 * Decides whether a scene has anything to show from a given yaw and pitch. It first bounds all
 * faces, lines, points and labels, then answers early for an empty scene or one with marks other
 * than faces. Otherwise it places an eye outside the bounds and looks for a face turned towards
 * it.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "visuals/scene/scene.hpp"

namespace tessarin::visuals {
namespace {

// Starts inside out, so the first point added sets both min and max.
struct Bounds {
  Vec3 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
           std::numeric_limits<float>::infinity()};
  Vec3 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
           -std::numeric_limits<float>::infinity()};

  // NaN components are skipped: the comparisons below are false for them.
  void add(const Vec3& p) {
    for (int i = 0; i < 3; ++i) {
      if (p[i] < min[i]) min[i] = p[i];
      if (p[i] > max[i]) max[i] = p[i];
    }
  }
};

}  // namespace

bool scene_has_visible_geometry(const Scene& scene, float yaw, float pitch) {
  Bounds bounds;
  for (const Face& face : scene.faces) {
    for (std::size_t i = 0; i < face.count; ++i) bounds.add(face.positions[i]);
  }
  for (const SceneLine& line : scene.lines) {
    bounds.add(line.start);
    bounds.add(line.end);
  }
  for (const ScenePoint& point : scene.points) bounds.add(point.position);
  for (const SceneLabel& label : scene.labels) bounds.add(label.position);
  // min[0] keeps its starting infinity when nothing was added or every x was NaN.
  if (std::isinf(bounds.min[0])) return false;
  // Lines, points and labels have no normal to test, so a single one is enough.
  if (!scene.lines.empty() || !scene.points.empty() || !scene.labels.empty()) return true;

  Vec3 centre, half;
  for (int i = 0; i < 3; ++i) {
    centre[i] = (bounds.min[i] + bounds.max[i]) / 2;
    half[i] = (bounds.max[i] - bounds.min[i]) / 2;
  }
  // The floor keeps the eye apart from the centre when all the geometry sits in one point.
  float radius = std::max(std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]), 0.001f);
  // Stops just short of straight up or down, which is about 1.571.
  float p = std::clamp(pitch, -1.52f, 1.52f);
  // Yaw 0 and pitch 0 put the eye 4 radii from the centre along +z.
  Vec3 eye{centre[0] + 4 * radius * std::sin(yaw) * std::cos(p), centre[1] + 4 * radius * std::sin(p),
           centre[2] + 4 * radius * std::cos(yaw) * std::cos(p)};
  for (const Face& face : scene.faces) {
    if (face.double_sided) return true;
    Vec3 mean{0, 0, 0};
    for (std::size_t i = 0; i < face.count; ++i) {
      for (int k = 0; k < 3; ++k) mean[k] += face.positions[i][k];
    }
    float facing = 0;
    // Dot product of the normal with the direction from the face's mean corner to the eye;
    // negative means the face is turned away.
    for (int k = 0; k < 3; ++k) facing += face.normal[k] * (eye[k] - mean[k] / static_cast<float>(face.count));
    if (!(facing < 0)) return true;  // a NaN counts as visible
  }
  return false;
}

}  // namespace tessarin::visuals
