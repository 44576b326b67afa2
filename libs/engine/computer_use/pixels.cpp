/*
 * Scales captures for the images sent out, reduces them to small grey thumbnails that can be
 * compared cheaply, and encodes RGBA pixels as PNG. fit_size picks a size that resize_area then
 * produces; change_thumbnail builds on resize_area, and change_ratio compares two of its results.
 * The functions keep no state, so the caller holds on to the earlier thumbnail.
 */
#include "engine/computer_use/pixels.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessarin::engine::computer_use {

namespace {

std::uint32_t rounded_side(double v) {
  const double r = std::round(v);  // halves away from zero
  // Written as a negation so that NaN also ends up as 1. Both bounds matter, because converting an
  // out-of-range double to an integer is undefined.
  if (!(r >= 1)) return 1;
  if (r > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

// 1920x1080 gives min(0.667, 0.741), so 1280x720. A zero side is raised to 1 by rounded_side.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h) {
  double scale = std::min(1280.0 / w, 800.0 / h);
  if (std::isnan(scale)) scale = 1280.0 / w;
  scale = std::min(scale, 1.0);
  return {rounded_side(w * scale), rounded_side(h * scale)};
}

Capture resize_area(const Capture& src, std::uint32_t W, std::uint32_t H) {
  if (W == src.width && H == src.height) return src;
  Capture out{std::vector<std::uint8_t>(std::size_t{W} * H * 4), W, H};
  const std::uint64_t w = src.width, h = src.height;
  for (std::uint64_t y = 0; y < H; ++y) {
    // The box starts at the floor and ends at the ceiling, so neighbouring boxes can share a
    // source row or column. Going from 5 columns to 2 they are 0 to 2 and 2 to 4.
    std::uint64_t y0 = y * h / H, y1 = ((y + 1) * h + H - 1) / H;
    y1 = std::min(std::max(y1, y0 + 1), h);
    y0 = std::min(y0, h - 1);
    for (std::uint64_t x = 0; x < W; ++x) {
      std::uint64_t x0 = x * w / W, x1 = ((x + 1) * w + W - 1) / W;
      x1 = std::min(std::max(x1, x0 + 1), w);
      x0 = std::min(x0, w - 1);
      std::uint32_t sum[4] = {0, 0, 0, 0};
      const std::uint32_t n = static_cast<std::uint32_t>((y1 - y0) * (x1 - x0));
      for (auto sy = y0; sy < y1; ++sy)
        for (auto sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += src.pixels[(sy * w + sx) * 4 + c];
      // Adding n / 2 before dividing rounds to nearest: a sum of 7 over 2 pixels gives 4, not 3.
      for (int c = 0; c < 4; ++c) out.pixels[(y * W + x) * 4 + c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

std::vector<std::uint8_t> change_thumbnail(const Capture& capture) {
  // An empty capture yields an empty thumbnail, which change_ratio counts as fully changed.
  if (capture.width == 0 || capture.height == 0) return {};
  auto small = resize_area(capture, std::min<std::uint32_t>(capture.width, 96), std::min<std::uint32_t>(capture.height, 54));
  std::vector<std::uint8_t> luma(std::size_t{small.width} * small.height);
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const auto* p = &small.pixels[i * 4];
    // The weights add up to 1000, so white stays 255. Alpha is ignored.
    luma[i] = static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
  }
  return luma;
}

float change_ratio(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0f;
  std::size_t changed = 0;
  // A difference of 5 is ignored and 6 counts. At 96 x 54, 11 of the 5184 bytes must differ to
  // reach visible_change.
  for (std::size_t i = 0; i < a.size(); ++i) changed += std::abs(int(a[i]) - int(b[i])) > 5;
  return static_cast<float>(changed) / static_cast<float>(a.size());
}

BackendResult<std::string> encode_png(const Capture& capture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = capture.width;
  image.height = capture.height;
  image.format = PNG_FORMAT_RGBA;
  // libpng reads as many bytes as the width and height imply, so a short buffer must be refused
  // before the call.
  if (capture.pixels.size() != std::size_t{capture.width} * capture.height * 4)
    return std::unexpected(BackendError{std::nullopt, "png: the capture's pixels do not match its size"});
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second one writes the data and sets
  // size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, capture.pixels.data(), 0, nullptr))
    return std::unexpected(BackendError{std::nullopt, std::string("png: ") + image.message});
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, capture.pixels.data(), 0, nullptr))
    return std::unexpected(BackendError{std::nullopt, std::string("png: ") + image.message});
  out.resize(size);
  return out;
}

}  // namespace tessarin::engine::computer_use
