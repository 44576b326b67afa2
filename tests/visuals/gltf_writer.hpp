// A small glTF writer for the model tests: GLB containers and glTF JSON with
// embedded or external buffers, built from positions and indices.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tessarin::visuals::testing {

// Copies the values in the host's byte order, four bytes each. An empty vector may have a null
// data(), which memcpy must not be given even for zero bytes, hence the guard.
inline std::string bytes_of(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
inline std::string bytes_of(const std::vector<std::uint32_t>& values) {
  std::string out(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Lowest byte first whatever the host's order: 258 gives the bytes 2, 1, 0, 0.
inline std::string u32_le(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A GLB of `json` and the BIN chunk `bin` (both padded as the format asks).
inline std::string glb(std::string json, std::string bin) {
  while (json.size() % 4) json += ' ';
  while (bin.size() % 4) bin += '\0';
  // The chunk length counts the padding but not the chunk's own eight header bytes: five bytes of
  // JSON are padded to eight and recorded as 8.
  std::string body = u32_le(static_cast<std::uint32_t>(json.size())) + "JSON" + json;
  // The explicit length keeps the trailing NUL of the four-byte chunk type, which a plain literal
  // would lose.
  if (!bin.empty()) body += u32_le(static_cast<std::uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
  // 12 is the file header: magic, version and total length. Eight bytes of JSON without a BIN
  // chunk make a 16-byte body and a total of 28.
  return "glTF" + u32_le(2) + u32_le(static_cast<std::uint32_t>(12 + body.size())) + body;
}

struct MeshSpec {
  std::vector<float> positions;         // x, y, z per vertex
  std::vector<std::uint32_t> indices;   // empty: none
  int mode = 4;                         // triangles
  std::string materials;                // JSON array body, e.g. {"doubleSided":true}
  int material = -1;
  // A whole JSON array, brackets included, unlike the array bodies below. The scene's root is node
  // 0, so a custom list must start with the node to show.
  std::string nodes = "[{\"mesh\":0}]";
  std::string images;                   // JSON array body
  std::string textures;                 // JSON array body
  std::string buffer_uri;               // empty: the BIN chunk
  std::vector<float> uvs;               // u, v per vertex; empty: none

  MeshSpec(std::vector<float> p, std::vector<std::uint32_t> i = {}, int m = 4, std::string mats = "", int mat = -1,
           std::string n = "[{\"mesh\":0}]")
      : positions(std::move(p)), indices(std::move(i)), mode(m), materials(std::move(mats)), material(mat),
        nodes(std::move(n)) {}
};

// The document's JSON and its one buffer (positions, indices, then uvs).
inline std::string gltf_json(const MeshSpec& spec, std::size_t buffer_length) {
  std::string accessors, views, attributes = "\"POSITION\":0";
  std::size_t offset = 0;
  int next = 0;
  // Adds one buffer view and one accessor together, so a single number indexes both. Calls must
  // follow the byte order of buffer_of, since offsets simply accumulate: one triangle's positions
  // take bytes 0 to 35, and three indices then start at 36.
  auto add = [&](std::size_t bytes, std::size_t count, int component, const char* type) {
    if (next > 0) accessors += ",", views += ",";
    accessors += fmt::format("{{\"bufferView\":{},\"componentType\":{},\"count\":{},\"type\":\"{}\"}}", next,
                             component, count, type);
    views += fmt::format("{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{}}}", offset, bytes);
    offset += bytes;
    return next++;
  };
  // Must be the first call, because the attributes already name accessor 0 as POSITION.
  add(spec.positions.size() * 4, spec.positions.size() / 3, 5126, "VEC3");
  std::string primitive = fmt::format(",\"mode\":{}", spec.mode);
  if (!spec.indices.empty()) {
    primitive += fmt::format(",\"indices\":{}", add(spec.indices.size() * 4, spec.indices.size(), 5125, "SCALAR"));
  }
  if (!spec.uvs.empty()) {
    attributes += fmt::format(",\"TEXCOORD_0\":{}", add(spec.uvs.size() * 4, spec.uvs.size() / 2, 5126, "VEC2"));
  }
  if (spec.material >= 0) primitive += fmt::format(",\"material\":{}", spec.material);
  primitive = "{\"attributes\":{" + attributes + "}" + primitive + "}";
  std::string buffer = fmt::format("{{\"byteLength\":{}", buffer_length);
  if (!spec.buffer_uri.empty()) buffer += ",\"uri\":\"" + spec.buffer_uri + "\"";
  buffer += "}";
  std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":" +
                     spec.nodes + ",\"meshes\":[{\"primitives\":[" + primitive + "]}],\"accessors\":[" + accessors +
                     "],\"bufferViews\":[" + views + "],\"buffers\":[" + buffer + "]";
  if (!spec.materials.empty()) json += ",\"materials\":[" + spec.materials + "]";
  if (!spec.images.empty()) json += ",\"images\":[" + spec.images + "]";
  if (!spec.textures.empty()) json += ",\"textures\":[" + spec.textures + "]";
  return json + "}";
}

inline std::string buffer_of(const MeshSpec& spec) {
  return bytes_of(spec.positions) + bytes_of(spec.indices) + bytes_of(spec.uvs);
}

// The JSON records the buffer's length before glb pads its own copy.
inline std::string model_glb(const MeshSpec& spec) {
  std::string bin = buffer_of(spec);
  return glb(gltf_json(spec, bin.size()), bin);
}

inline const std::vector<float> one_triangle{0, 0, 0, 1, 0, 0, 0, 1, 0};

}  // namespace tessarin::visuals::testing
