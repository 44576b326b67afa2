// glTF models for `s:model`: a GLB container or glTF JSON with embedded
// buffers, flattened once per run into triangles in the model's own space,
// with its materials and the encoded bytes of its images, and kept in the
// run's `ModelCache` under the asset name.
//
// Nothing reaches the file system: buffers come only from the GLB's BIN
// chunk or base64 data URIs, every other URI is refused, and images are kept
// as their encoded bytes (empty when they cannot be had), never decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visuals/runner/run_visual.hpp"
#include "visuals/scene/scene.hpp"

namespace tessarin::visuals {

inline constexpr std::size_t max_model_triangles = 400'000;
inline constexpr std::size_t max_model_node_visits = 100'000;

struct ModelTriangle {
  std::array<Vec3, 3> positions{};
  std::optional<std::array<Vec3, 3>> normals;
  std::optional<std::array<Vec2, 3>> uvs;
  std::uint32_t material = 0;
};

struct ModelMaterial {
  std::optional<std::uint32_t> image;
  Material material;
  std::uint32_t color = 0xCCCCCC;  // sRGB
  float opacity = 1;
  bool double_sided = false;
  friend bool operator==(const ModelMaterial&, const ModelMaterial&) = default;
};

struct LoadedModel {
  std::vector<ModelTriangle> triangles;
  std::vector<ModelMaterial> materials;  // the file's, then the default last
  std::vector<AssetBytes> images;        // encoded; empty when unavailable
  Vec3 bounds_min{};
  Vec3 bounds_max{};
};

// Parses `bytes` (no cache); the message without the "model '<name>': " prefix.
std::expected<std::shared_ptr<const LoadedModel>, std::string> parse_model(std::string_view bytes);

// The model of asset `name`, parsed at most once per cache; a failed load
// is not cached, so the next call tries again.
std::expected<std::shared_ptr<const LoadedModel>, std::string> load_model(const AssetTable& assets,
                                                                         ModelCache& cache, std::string_view name);

}  // namespace tessarin::visuals
