// The frame payload: width, height (u32) and scale (f32), little-endian,
// then the pixels row by row from the top in blue, green, red, alpha order.
// Built in one pass into one allocation of the exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessarin::webview {

inline constexpr std::uint32_t frame_header_size = 12;
inline constexpr std::uint32_t max_frame_side = 8192;

struct FramePayload {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// `pixels` holds `height` rows `stride` bytes apart, each pixel `channels`
// (3 or 4) bytes in red, green, blue[, alpha] order; 3 channels give
// alpha 255.
FramePayload build_frame_payload(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride, int channels, float scale);

// The same payload from cairo's ARGB32 layout (premultiplied alpha, native
// byte order: blue, green, red, alpha on a little-endian machine), as an
// offscreen window keeps its pixels. Opaque rows are a straight copy;
// translucent pixels are unpremultiplied, as an image of the window would
// give them. Without `alpha` (cairo's RGB24, whose top byte is undefined)
// every pixel is opaque.
FramePayload build_frame_payload_from_argb(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                           std::size_t stride, float scale, bool alpha = true);

}  // namespace tessarin::webview
