#include "webview/frame_builder.hpp"

#include <cstring>

namespace tessarin::webview {

namespace {

void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// RGBA to BGRA on whole words, which the compiler turns into vector
// shuffles; the byte order of the word is fixed by loading and storing
// through memcpy on a little-endian machine.
void convert_rgba_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t v;
    std::memcpy(&v, in + 4 * x, 4);
    v = (v & 0xFF00FF00u) | ((v & 0x000000FFu) << 16) | ((v >> 16) & 0x000000FFu);
    std::memcpy(out + 4 * x, &v, 4);
  }
}

void convert_rgb_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    out[4 * x] = in[3 * x + 2];
    out[4 * x + 1] = in[3 * x + 1];
    out[4 * x + 2] = in[3 * x];
    out[4 * x + 3] = 255;
  }
}

}  // namespace

FramePayload build_frame_payload(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride, int channels, float scale) {
  static_assert(sizeof(float) == 4);
  FramePayload frame;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  frame.size = row_bytes * height + frame_header_size;
  // Left uninitialised: every byte is written below.
  frame.bytes.reset(new std::uint8_t[frame.size]);
  std::uint8_t* out = frame.bytes.get();
  put_u32(out, width);
  put_u32(out + 4, height);
  std::uint32_t scale_bits;
  std::memcpy(&scale_bits, &scale, 4);
  put_u32(out + 8, scale_bits);
  out += frame_header_size;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + stride * y;
    if (channels == 4)
      convert_rgba_row(row, out + row_bytes * y, width);
    else
      convert_rgb_row(row, out + row_bytes * y, width);
  }
  return frame;
}

}  // namespace tessarin::webview
