// The image header probe: whether an asset is an image the renderer takes
// (PNG, JPEG, WebP or Radiance HDR within the size limits), read from its
// header only; no pixel is decoded. Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessarin::visuals {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

inline constexpr std::uint32_t max_image_side = 8192;
inline constexpr std::uint64_t max_image_pixels = 16'777'216;
inline constexpr std::uint64_t max_hdr_pixels = 8'388'608;

// The image's size, or the message naming why it is refused.
std::expected<ImageSize, std::string> probe_image_asset(std::string_view bytes);

}  // namespace tessarin::visuals
