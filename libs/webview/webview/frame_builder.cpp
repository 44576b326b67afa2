/*
 * Packs an image into a frame payload: a small header with width, height and scale, then BGRA rows
 * without padding. start_frame allocates the buffer, writes the header and returns where the
 * pixels go; the two public builders must then fill every row. One takes cairo's premultiplied
 * ARGB32 and divides the alpha back out where needed, the other reorders RGB or RGBA bytes.
 */
#include "webview/frame_builder.hpp"

#include <algorithm>
#include <bit>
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
void convert_rgba_row(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t v;
    std::memcpy(&v, in + 4 * x, 4);
    // Green and alpha stay while red and blue trade places. Bytes 11 22 33 44 load as 0x44332211,
    // become 0x44112233 and are stored as 33 22 11 44.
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

std::uint8_t* start_frame(FramePayload& frame, std::uint32_t width, std::uint32_t height, float scale) {
  // The cast comes first so the whole product is computed in size_t and not in 32 bits, which a
  // very large image would overflow.
  frame.size = static_cast<std::size_t>(width) * 4 * height + frame_header_size;
  // Left uninitialised: every byte is written by the caller.
  frame.bytes.reset(new std::uint8_t[frame.size]);
  std::uint8_t* out = frame.bytes.get();
  put_u32(out, width);
  put_u32(out + 4, height);
  std::uint32_t scale_bits;
  // Copies the float's bit pattern, so a scale of 1.0 is written as 0x3F800000, low byte first.
  std::memcpy(&scale_bits, &scale, 4);
  put_u32(out + 8, scale_bits);
  return out + frame_header_size;
}

// Whether every pixel of `count` is opaque: a read-only pass the compiler
// vectorises.
bool all_opaque(const std::uint8_t* pixels, std::size_t count) {
  std::uint32_t all = 0xFF000000u;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v;
    std::memcpy(&v, pixels + 4 * i, 4);
    // An alpha below 255 clears at least one of the top eight bits, and no later pixel can set it
    // again.
    all &= v;
  }
  return (all & 0xFF000000u) == 0xFF000000u;
}

void unpremultiply_row(std::uint8_t* row, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + 4 * x;
    const unsigned a = p[3];
    if (a == 255) continue;
    // Handled apart because the division below would be by zero; a fully transparent pixel has its
    // colours cleared.
    if (a == 0) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    // Adding a / 2 rounds to the nearest value: 64 at alpha 128 gives (16320 + 64) / 128 = 128.
    // The cap matters when a colour exceeds its alpha, as 200 at 128 would give 398.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
  }
}

}  // namespace

FramePayload build_frame_payload_from_argb(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                           std::size_t stride, float scale, bool alpha) {
  static_assert(std::endian::native == std::endian::little, "cairo's ARGB32 is BGRA in memory only here");
  FramePayload frame;
  std::uint8_t* out = start_frame(frame, width, height, scale);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (!alpha) {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = out + row_bytes * y;
      std::memcpy(row, pixels + stride * y, row_bytes);
      // The source's alpha byte is replaced, and the colours are kept as they are.
      for (std::uint32_t x = 0; x < width; ++x) row[4 * x + 3] = 255;
    }
    return frame;
  }
  if (stride == row_bytes) {
    // Rows without padding: one copy of the whole image, which the C
    // library makes with streaming stores, as fast as the memory allows.
    std::memcpy(out, pixels, row_bytes * height);
    // An image without transparency needs nothing after the copy. Otherwise every row is visited,
    // and its opaque pixels are skipped one by one.
    if (!all_opaque(pixels, static_cast<std::size_t>(width) * height))
      for (std::uint32_t y = 0; y < height; ++y) unpremultiply_row(out + row_bytes * y, width);
    return frame;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = out + row_bytes * y;
    std::memcpy(row, pixels + stride * y, row_bytes);
    // Decided row by row here, so only rows with transparency pay for the division.
    if (!all_opaque(row, width)) unpremultiply_row(row, width);
  }
  return frame;
}

FramePayload build_frame_payload(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride, int channels, float scale) {
  static_assert(sizeof(float) == 4);
  FramePayload frame;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::uint8_t* out = start_frame(frame, width, height, scale);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + stride * y;
    // Any channel count other than 4 is read as three bytes per pixel. Alpha passes through
    // unchanged, so RGBA input has to come with straight alpha, not premultiplied.
    if (channels == 4)
      convert_rgba_row(row, out + row_bytes * y, width);
    else
      convert_rgb_row(row, out + row_bytes * y, width);
  }
  return frame;
}

}  // namespace tessarin::webview
