// Helpers of the scene tests: run one scene draw of a script and keep the
// recording; asset tables; image headers at chosen sizes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "view_dump.hpp"
#include "visuals/scene/scene_draw.hpp"
#include "visuals/test_run/test_run.hpp"
#include "visuals/views/view_tree.hpp"

namespace tessarin::visuals::testing {

inline AssetTable assets_of(std::vector<std::pair<std::string, std::string>> files) {
  auto table = std::make_shared<std::map<std::string, AssetBytes, std::less<>>>();
  for (auto& [name, bytes] : files) (*table)[name] = std::make_shared<const std::string>(std::move(bytes));
  return table;
}

struct SceneResult {
  Scene scene;
  std::string error;
};

// The recording of `body` run as the draw of a scene node, `draws` times
// (the last recording is kept).
inline SceneResult scene_of(const std::string& body, AssetTable assets = nullptr, int draws = 1) {
  SceneResult result;
  std::string script = "local kept return ui.scene { height = 200, draw = function(s, t)\n" + body + "\nend }";
  auto report = run_visual_with(script, 7, assets, std::make_shared<ModelCache>(), frozen_clock(),
                                [&](VisualRuntime& runtime, VisualReport&) {
                                  auto view = render_view(runtime);
                                  if (!view) {
                                    result.error = "render: " + view.error();
                                    return std::expected<void, std::string>{};
                                  }
                                  const auto& node = std::get<SceneNode>(view->root.kind);
                                  for (int i = 0; i < draws; ++i) {
                                    auto drawn = run_scene_draw(runtime, node.draw);
                                    if (!drawn) {
                                      result.error = drawn.error();
                                      break;
                                    }
                                    result.scene = std::move(*drawn);
                                  }
                                  return std::expected<void, std::string>{};
                                });
  if (!report) result.error = "run: " + report.error();
  return result;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG signature and IHDR chunk (RGB, 8 bits); no pixel data.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += be32(13) + "IHDR" + be32(width) + be32(height);
  png += std::string("\x08\x02\x00\x00\x00", 5);
  png += be32(0);  // CRC, not read by a header probe
  return png;
}

// SOI and a baseline frame header with three components.
inline std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  std::string jpeg("\xff\xd8\xff\xc0\x00\x11\x08", 7);
  jpeg += static_cast<char>(height >> 8);
  jpeg += static_cast<char>(height);
  jpeg += static_cast<char>(width >> 8);
  jpeg += static_cast<char>(width);
  jpeg += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  return jpeg;
}

inline std::string hdr_header(std::uint32_t width, std::uint32_t height) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
         "\n";
}

// A lossless WebP whose bitstream header gives the size.
inline std::string webp_header(std::uint32_t width, std::uint32_t height) {
  std::uint32_t bits = (width - 1) | ((height - 1) << 14);
  std::string payload("\x2f", 1);
  payload += le32(bits);
  payload += std::string(8, '\0');
  std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(payload.size())) + payload;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

}  // namespace tessarin::visuals::testing
