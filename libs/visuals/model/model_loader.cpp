// Loading a glTF model with tinygltf under file-system callbacks that refuse
// every file and an image loader that keeps bytes and decodes nothing; the
// accessors are read here, each checked to lie inside its buffer.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <tiny_gltf.h>

#include "base/bytes/huge_pages.hpp"
#include "visuals/model/model.hpp"

namespace tessarin::visuals {
namespace {

using Matrix = std::array<double, 16>;  // column-major

constexpr Matrix identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Returns a · b, so b acts on a point first and a second. Row r of column c lives at index c * 4 +
// r. The node walk relies on this order when it calls multiply(parent, local).
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
      m[c * 4 + r] = sum;
    }
  }
  return m;
}

// A full 16-element matrix wins over separate translation, rotation and scale. Each of those that
// is absent or has the wrong length keeps its neutral value, so a bare node gives the identity.
Matrix local_transform(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    Matrix m;
    std::copy(node.matrix.begin(), node.matrix.end(), m.begin());
    return m;
  }
  double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
  if (node.translation.size() == 3) std::copy(node.translation.begin(), node.translation.end(), t);
  if (node.rotation.size() == 4) std::copy(node.rotation.begin(), node.rotation.end(), q);
  if (node.scale.size() == 3) std::copy(node.scale.begin(), node.scale.end(), s);
  // glTF stores the quaternion as x, y, z, w. The matrix formula below expects unit length, since
  // nothing here normalises it. With no rotation, scale 2 and translation (5, 0, 0), the point (1,
  // 0, 0) goes to (7, 0, 0).
  double x = q[0], y = q[1], z = q[2], w = q[3];
  // T · R · S, column-major.
  Matrix m{(1 - 2 * (y * y + z * z)) * s[0], (2 * (x * y + z * w)) * s[0], (2 * (x * z - y * w)) * s[0], 0,
           (2 * (x * y - z * w)) * s[1], (1 - 2 * (x * x + z * z)) * s[1], (2 * (y * z + x * w)) * s[1], 0,
           (2 * (x * z + y * w)) * s[2], (2 * (y * z - x * w)) * s[2], (1 - 2 * (x * x + y * y)) * s[2], 0,
           t[0], t[1], t[2], 1};
  return m;
}

// Treats the matrix as affine: the bottom row is ignored and there is no divide by w. The sums run
// in double and are narrowed to float at the end.
Vec3 transform_point(const Matrix& m, const Vec3& p) {
  Vec3 out;
  for (int r = 0; r < 3; ++r) out[r] = static_cast<float>(m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r]);
  return out;
}

// Leaves out the translation in m[12..14], because a normal is a direction. The result is scaled
// back to unit length; the 1e-9 floor keeps a zero normal at zero instead of dividing by zero.
Vec3 transform_normal(const Matrix& m, const Vec3& n) {
  double v[3];
  for (int r = 0; r < 3; ++r) v[r] = m[r] * n[0] + m[4 + r] * n[1] + m[8 + r] * n[2];
  double length = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-9);
  return {static_cast<float>(v[0] / length), static_cast<float>(v[1] / length), static_cast<float>(v[2] / length)};
}

// An accessor's elements as bytes inside their buffer, or nothing.
struct AccessorView {
  // Points into the tinygltf model's buffer and owns nothing, so the view must not outlive the
  // model. It stays null when count is 0, which is harmless as long as readers loop up to count.
  const unsigned char* base = nullptr;
  // Bytes from the start of one element to the next. It exceeds the element size when attributes
  // are interleaved, as with 24 for a position and a normal stored side by side.
  std::size_t stride = 0;
  std::size_t count = 0;
  int component = 0;
};

// Bytes per component, or 0 for a type that is not handled here; view_of turns that 0 into a
// refusal.
std::size_t component_size(int component) {
  switch (component) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;
  }
}

// Follows accessor to buffer view to buffer, checking each index before use, and returns a view
// whose count elements all lie inside the buffer view. The type and components arguments must
// agree, such as VEC3 with 3, since components sets the element size. The component type is left
// for the caller to check.
std::optional<AccessorView> view_of(const tinygltf::Model& model, int index, int type, std::size_t components) {
  if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) return std::nullopt;
  const auto& accessor = model.accessors[static_cast<std::size_t>(index)];
  // Sparse accessors are refused because their replacement values would not be applied when
  // reading straight from the buffer.
  if (accessor.type != type || accessor.sparse.isSparse) return std::nullopt;
  std::size_t size = component_size(accessor.componentType) * components;
  if (size == 0 || accessor.bufferView < 0 ||
      static_cast<std::size_t>(accessor.bufferView) >= model.bufferViews.size()) {
    return std::nullopt;
  }
  const auto& view = model.bufferViews[static_cast<std::size_t>(accessor.bufferView)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) return std::nullopt;
  const auto& data = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  // The sum of two sizes taken from the file can wrap around; a result below byteOffset shows that
  // it did.
  std::size_t view_end = view.byteOffset + view.byteLength;
  if (view_end < view.byteOffset || view_end > data.size()) return std::nullopt;
  // A stride of 0 means the elements are tightly packed. A stride smaller than one element would
  // make them overlap and is refused.
  std::size_t stride = view.byteStride != 0 ? view.byteStride : size;
  if (stride < size) return std::nullopt;
  AccessorView out{nullptr, stride, accessor.count, accessor.componentType};
  if (accessor.count == 0) return out;
  std::size_t start = view.byteOffset + accessor.byteOffset;
  if (start < view.byteOffset || start > view_end) return std::nullopt;
  // The last element must end inside the view; checked without overflow.
  std::size_t room = view_end - start;
  // Subtracting and dividing avoids the product count * stride, which could overflow. With room
  // 36, size 12 and stride 12, (36 - 12) / 12 = 2, so a count of 3 fits and 4 is refused. The room
  // < size test must come first, or the subtraction would wrap.
  if (room < size || (accessor.count - 1) > (room - size) / stride) return std::nullopt;
  out.base = data.data() + start;
  return out;
}

// Copied with memcpy because the stride and offsets come from the file, so the address may not be
// aligned for a float.
float read_float(const unsigned char* at) {
  float value;
  std::memcpy(&value, at, 4);
  return value;
}

// Any component type other than unsigned byte or short is read as four bytes, so callers must have
// narrowed the type beforehand. A double holds every 32-bit unsigned value exactly.
double read_unsigned(const unsigned char* at, int component) {
  if (component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) return at[0];
  if (component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
  }
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Reads one number from a material extension. A missing extension, a missing key and a value of
// another type all give the fallback, so an odd extension never fails the load.
double number_in(const tinygltf::ExtensionMap& extensions, const char* extension, const char* key, double fallback) {
  auto found = extensions.find(extension);
  if (found == extensions.end() || !found->second.IsObject() || !found->second.Has(key)) return fallback;
  const auto& value = found->second.Get(key);
  return value.IsNumber() ? value.GetNumberAsDouble() : fallback;
}

// Takes linear colour channels, encodes them with the sRGB curve and packs them as 0xRRGGBB. A
// channel of 0.5 encodes to about 0.735 and becomes 188 (0xBC). NaN is tested before the clamp
// because it would pass through it, and converting it to an integer is undefined.
std::uint32_t pack_srgb(double r, double g, double b) {
  auto channel = [](double c) -> std::uint32_t {
    c = std::isnan(c) ? 0 : std::clamp(c, 0.0, 1.0);
    double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return static_cast<std::uint32_t>(std::round(s * 255));
  };
  return channel(r) << 16 | channel(g) << 8 | channel(b);
}

ModelMaterial convert_material(const tinygltf::Model& model, const tinygltf::Material& source) {
  ModelMaterial out;
  const auto& pbr = source.pbrMetallicRoughness;
  int texture = pbr.baseColorTexture.index;
  if (texture >= 0 && static_cast<std::size_t>(texture) < model.textures.size()) {
    int image = model.textures[static_cast<std::size_t>(texture)].source;
    if (image >= 0 && static_cast<std::size_t>(image) < model.images.size()) out.image = static_cast<std::uint32_t>(image);
  }
  out.material.roughness = static_cast<float>(std::clamp(pbr.roughnessFactor, 0.02, 1.0));
  out.material.metal = static_cast<float>(std::clamp(pbr.metallicFactor, 0.0, 1.0));
  double strength = number_in(source.extensions, "KHR_materials_emissive_strength", "emissiveStrength", 1);
  double emissive[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < source.emissiveFactor.size(); ++i) emissive[i] = source.emissiveFactor[i];
  double brightest = std::max({emissive[0], emissive[1], emissive[2]});
  // Glow follows the brightest emissive channel: a factor of 1 at strength 1 gives 2, and at
  // strength 5 the 10 is cut to 8.
  out.material.glow = static_cast<float>(std::min(2 * strength * brightest, 8.0));
  out.material.glass = static_cast<float>(number_in(source.extensions, "KHR_materials_transmission", "transmissionFactor", 0));
  out.material.ior = static_cast<float>(number_in(source.extensions, "KHR_materials_ior", "ior", 1.5));
  out.material.dispersion = 0;
  double base[4] = {1, 1, 1, 1};
  for (std::size_t i = 0; i < 4 && i < pbr.baseColorFactor.size(); ++i) base[i] = pbr.baseColorFactor[i];
  // A light source is often given a black base colour, which would hide its hue. When such a
  // material emits, the emissive colour is used instead: base (0, 0, 0) with emissive (1, 0.5, 0)
  // becomes 0xFFBC00.
  bool black = base[0] < 0.05 && base[1] < 0.05 && base[2] < 0.05;
  out.color = strength * brightest > 0 && black ? pack_srgb(emissive[0], emissive[1], emissive[2])
                                                : pack_srgb(base[0], base[1], base[2]);
  // The base colour's alpha counts in BLEND mode alone; materials in other alpha modes stay fully
  // opaque whatever alpha they store.
  out.opacity = source.alphaMode == "BLEND" ? static_cast<float>(base[3]) : 1.0f;
  out.double_sided = source.doubleSided;
  return out;
}

// Refusals for every file the loader would open: a model's URIs never reach
// the file system, and no path is expanded.
bool refuse_exists(const std::string&, void*) { return false; }
std::string keep_path(const std::string& path, void*) { return path; }
// The loader passes its error text by pointer, and the reason is appended so that earlier messages
// survive into loader_text.
bool refuse_read(std::vector<unsigned char>*, std::string* err, const std::string&, void*) {
  if (err) *err += "external reference refused";
  return false;
}
bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "writing refused";
  return false;
}

// Keeps a data URI's decoded bytes; an image in a buffer view is taken
// later, once its bounds are checked (the loader does not check them).
bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*) {
  if (image->bufferView < 0 && bytes && size > 0) image->image.assign(bytes, bytes + size);
  return true;
}

// Makes the loader's text fit on one line: trailing newlines and spaces go, inner newlines become
// spaces, so "a\nb\n" turns into "a b". Empty text gets a stand-alone sentence.
std::string loader_text(std::string err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  std::replace(err.begin(), err.end(), '\n', ' ');
  return err.empty() ? "the loader gave no reason" : err;
}

// Returns the encoded bytes either from the copy keep_image_bytes made or from the image's buffer
// view. A bad reference yields an empty string rather than an error, so a broken image does not
// cost the model its geometry.
AssetBytes image_bytes(const tinygltf::Model& model, const tinygltf::Image& image) {
  if (image.bufferView < 0) return std::make_shared<const std::string>(image.image.begin(), image.image.end());
  if (static_cast<std::size_t>(image.bufferView) >= model.bufferViews.size()) return std::make_shared<const std::string>();
  const auto& view = model.bufferViews[static_cast<std::size_t>(image.bufferView)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) {
    return std::make_shared<const std::string>();
  }
  const auto& data = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  std::size_t end = view.byteOffset + view.byteLength;
  if (end < view.byteOffset || end > data.size()) return std::make_shared<const std::string>();
  return std::make_shared<const std::string>(data.begin() + static_cast<std::ptrdiff_t>(view.byteOffset),
                                             data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Appends the triangles of one primitive at a time to a shared LoadedModel. It holds references to
// both models, so they must outlive it. default_material is the index for primitives that name no
// valid material.
struct Builder {
  const tinygltf::Model& model;
  LoadedModel& out;
  std::uint32_t default_material;

  // Reads and checks the accessors, transforms the vertices by the world matrix, then assembles
  // triangles. A primitive that cannot be used is skipped by returning success; going over the
  // triangle limit is the one case returned as an error, and it ends the whole load.
  std::expected<void, std::string> add_primitive(const tinygltf::Primitive& primitive, const Matrix& world) {
    // A negative mode means the file gave none, and triangles are the glTF default. Strips, fans,
    // lines and points are skipped.
    int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES) return {};
    auto position_at = primitive.attributes.find("POSITION");
    if (position_at == primitive.attributes.end()) return {};
    auto positions = view_of(model, position_at->second, TINYGLTF_TYPE_VEC3, 3);
    if (!positions || positions->component != TINYGLTF_COMPONENT_TYPE_FLOAT) return {};
    std::optional<AccessorView> indices;
    if (primitive.indices >= 0) {
      indices = view_of(model, primitive.indices, TINYGLTF_TYPE_SCALAR, 1);
      // Unusable indices drop the whole primitive. Falling back to unindexed order would join
      // unrelated vertices.
      if (!indices || (indices->component != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                       indices->component != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                       indices->component != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)) {
        return {};
      }
    }
    std::optional<AccessorView> normals;
    if (auto at = primitive.attributes.find("NORMAL"); at != primitive.attributes.end()) {
      normals = view_of(model, at->second, TINYGLTF_TYPE_VEC3, 3);
      // The loop below reads one normal per position, so a shorter list would be read past its
      // end. Dropping it leaves the triangles without normals but keeps their shape. The same rule
      // holds for texture coordinates.
      if (normals && (normals->component != TINYGLTF_COMPONENT_TYPE_FLOAT || normals->count < positions->count)) {
        normals.reset();
      }
    }
    std::optional<AccessorView> uvs;
    if (auto at = primitive.attributes.find("TEXCOORD_0"); at != primitive.attributes.end()) {
      uvs = view_of(model, at->second, TINYGLTF_TYPE_VEC2, 2);
      if (uvs && ((uvs->component != TINYGLTF_COMPONENT_TYPE_FLOAT &&
                   uvs->component != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                   uvs->component != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) ||
                  uvs->count < positions->count)) {
        uvs.reset();
      }
    }
    std::uint32_t material = default_material;
    if (primitive.material >= 0 && static_cast<std::size_t>(primitive.material) < model.materials.size()) {
      material = static_cast<std::uint32_t>(primitive.material);
    }
    // Each vertex is transformed once, however many triangles share it.
    std::vector<Vec3> world_positions(positions->count);
    for (std::size_t i = 0; i < positions->count; ++i) {
      const unsigned char* at = positions->base + i * positions->stride;
      world_positions[i] = transform_point(world, {read_float(at), read_float(at + 4), read_float(at + 8)});
    }
    std::vector<Vec3> world_normals;
    if (normals) {
      world_normals.resize(positions->count);
      for (std::size_t i = 0; i < positions->count; ++i) {
        const unsigned char* at = normals->base + i * normals->stride;
        world_normals[i] = transform_normal(world, {read_float(at), read_float(at + 4), read_float(at + 8)});
      }
    }
    std::vector<Vec2> uv_values;
    if (uvs) {
      uv_values.resize(positions->count);
      // Integer coordinates are normalised to 0..1: byte 255 and short 65535 both give 1, and byte
      // 51 gives 0.2. The scale goes unused for floats. step is the width of one component, which
      // leads from u to v.
      double scale = uvs->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 1.0 / 255 : 1.0 / 65535;
      std::size_t step = uvs->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 1 : 2;
      for (std::size_t i = 0; i < positions->count; ++i) {
        const unsigned char* at = uvs->base + i * uvs->stride;
        if (uvs->component == TINYGLTF_COMPONENT_TYPE_FLOAT) {
          uv_values[i] = {read_float(at), read_float(at + 4)};
        } else {
          uv_values[i] = {static_cast<float>(read_unsigned(at, uvs->component) * scale),
                          static_cast<float>(read_unsigned(at + step, uvs->component) * scale)};
        }
      }
    }
    // Without indices the positions are taken in order, three per triangle, and the lambda below
    // returns its own argument.
    std::size_t index_count = indices ? indices->count : positions->count;
    auto index = [&](std::size_t i) -> double {
      return indices ? read_unsigned(indices->base + i * indices->stride, indices->component) : static_cast<double>(i);
    };
    // Grown geometrically: a mesh used by many nodes must not copy the list each time.
    std::size_t wanted = std::min(max_model_triangles, out.triangles.size() + index_count / 3);
    // With 1000 triangles in a list of capacity 1000, adding 100 wants 1100 and reserves 2000.
    if (wanted > out.triangles.capacity()) {
      out.triangles.reserve(std::max(wanted, 2 * out.triangles.capacity()));
      // Tens of megabytes of fresh memory: advised before the first touch.
      bytes::prefer_huge_pages(out.triangles.data(), out.triangles.capacity() * sizeof(ModelTriangle));
    }
    // The bound drops an incomplete last triangle: 7 indices give two triangles and the seventh is
    // ignored.
    for (std::size_t t = 0; t + 3 <= index_count; t += 3) {
      std::size_t corner[3];
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        double i = index(t + static_cast<std::size_t>(k));
        // Index values come from the file, so each is compared with the vertex count before it is
        // used as a subscript. One bad corner discards that triangle and leaves the others.
        inside = inside && i < static_cast<double>(positions->count);
        corner[k] = static_cast<std::size_t>(i);
      }
      if (!inside) continue;
      // Tested before the append, so exactly 400000 triangles are accepted. Triangles discarded
      // above do not count.
      if (out.triangles.size() >= max_model_triangles) return std::unexpected("the model has over 400000 triangles");
      ModelTriangle& triangle = out.triangles.emplace_back();
      triangle.material = material;
      for (int k = 0; k < 3; ++k) {
        triangle.positions[k] = world_positions[corner[k]];
        // Bounds grow from the corners of kept triangles, so vertices that no triangle uses have
        // no effect. NaN fails both comparisons and leaves the bounds alone.
        for (int a = 0; a < 3; ++a) {
          float c = triangle.positions[k][a];
          if (c < out.bounds_min[a]) out.bounds_min[a] = c;
          if (c > out.bounds_max[a]) out.bounds_max[a] = c;
        }
      }
      if (normals) {
        triangle.normals = std::array<Vec3, 3>{world_normals[corner[0]], world_normals[corner[1]], world_normals[corner[2]]};
      }
      if (uvs) triangle.uvs = std::array<Vec2, 3>{uv_values[corner[0]], uv_values[corner[1]], uv_values[corner[2]]};
    }
    return {};
  }
};

}  // namespace

std::expected<std::shared_ptr<const LoadedModel>, std::string> parse_model(std::string_view bytes) {
  // The loader takes its length as an unsigned int, so a larger size would be cut short by the
  // cast below.
  if (bytes.size() > UINT_MAX) return std::unexpected("not a usable glTF model: the file is too large");
  tinygltf::TinyGLTF loader;
  // Both callbacks must be in place before either Load call, since loading is when external
  // references and images are resolved.
  loader.SetFsCallbacks(tinygltf::FsCallbacks{refuse_exists, keep_path, refuse_read, refuse_write, nullptr});
  loader.SetImageLoader(keep_image_bytes, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  bool loaded = false;
  try {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto length = static_cast<unsigned int>(bytes.size());
    // A GLB container starts with the four bytes "glTF"; anything else is tried as JSON text.
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "glTF") {
      loaded = loader.LoadBinaryFromMemory(&model, &err, &warn, data, length, "");
    } else {
      loaded = loader.LoadASCIIFromString(&model, &err, &warn, bytes.data(), length, "");
    }
  } catch (const std::exception& e) {
    loaded = false;
    err = e.what();
  }
  if (!loaded) return std::unexpected("not a usable glTF model: " + loader_text(std::move(err)));

  auto out = std::make_shared<LoadedModel>();
  const float inf = INFINITY;
  // The bounds start inverted, so the first finite vertex sets both the minimum and the maximum.
  out->bounds_min = {inf, inf, inf};
  out->bounds_max = {-inf, -inf, -inf};
  // Every image gets an entry, even an empty one, because materials refer to images by position.
  for (const auto& image : model.images) out->images.push_back(image_bytes(model, image));
  for (const auto& material : model.materials) out->materials.push_back(convert_material(model, material));
  // The default goes last so that the file's material indices stay valid: with three materials in
  // the file, it sits at index 3.
  out->materials.push_back(ModelMaterial{});
  Builder builder{model, *out, static_cast<std::uint32_t>(out->materials.size() - 1)};

  // A missing or out-of-range default scene falls back to the first one. The empty check has to
  // precede the subscript below.
  int scene_index = model.defaultScene >= 0 && static_cast<std::size_t>(model.defaultScene) < model.scenes.size()
                        ? model.defaultScene
                        : 0;
  if (model.scenes.empty()) return std::unexpected("the model has no scene");
  const auto& scene = model.scenes[static_cast<std::size_t>(scene_index)];
  // An explicit stack holds each pending node with its parent's world matrix, so a deep tree uses
  // heap memory instead of call depth.
  std::vector<std::pair<int, Matrix>> stack;
  constexpr std::string_view too_large = "the model's node tree is too large (or loops)";
  for (int root : scene.nodes) {
    if (stack.size() >= max_model_node_visits) return std::unexpected(std::string(too_large));
    stack.emplace_back(root, identity);
  }
  std::size_t visits = 0;
  while (!stack.empty()) {
    // There is no record of visited nodes, so a node reached by two paths is drawn twice, and a
    // loop in the file ends at this limit. The checks before each push bound the stack as well,
    // since one node can list many children.
    if (visits >= max_model_node_visits) return std::unexpected(std::string(too_large));
    ++visits;
    // This copies the entry, so index and parent stay valid after the pop and while children are
    // pushed.
    auto [index, parent] = stack.back();
    stack.pop_back();
    if (index < 0 || static_cast<std::size_t>(index) >= model.nodes.size()) continue;
    const auto& node = model.nodes[static_cast<std::size_t>(index)];
    // The parent stands on the left, so a point passes through the node's own transform first and
    // then its ancestors'.
    Matrix world = multiply(parent, local_transform(node));
    if (node.mesh >= 0 && static_cast<std::size_t>(node.mesh) < model.meshes.size()) {
      for (const auto& primitive : model.meshes[static_cast<std::size_t>(node.mesh)].primitives) {
        if (auto added = builder.add_primitive(primitive, world); !added) return std::unexpected(added.error());
      }
    }
    for (int child : node.children) {
      if (stack.size() >= max_model_node_visits) return std::unexpected(std::string(too_large));
      stack.emplace_back(child, world);
    }
  }
  // Catches a model whose primitives were all skipped, which would otherwise be returned with its
  // inverted starting bounds.
  if (out->triangles.empty()) return std::unexpected("the model has no triangle meshes");
  return std::shared_ptr<const LoadedModel>(std::move(out));
}

std::expected<std::shared_ptr<const LoadedModel>, std::string> load_model(const AssetTable& assets,
                                                                         ModelCache& cache, std::string_view name) {
  auto found = find_asset(assets, name);
  if (!found) return std::unexpected(std::move(found.error()));
  // Held for the whole load: two loads of one cache never run at once.
  std::lock_guard lock(cache.lock);
  // A caller that waited for the lock finds the model stored by the one before it and skips the
  // parse. The returned shared pointer keeps the model alive independently of the cache.
  if (auto cached = cache.models.find(name); cached != cache.models.end()) return cached->second;
  auto parsed = parse_model(**found);
  // The asset name is added here because parse_model does not know it; the message from find_asset
  // above is passed on unchanged.
  if (!parsed) return std::unexpected(fmt::format("model '{}': {}", name, parsed.error()));
  cache.models.emplace(std::string(name), *parsed);
  return *parsed;
}

}  // namespace tessarin::visuals
