#include "webview/frame_builder.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::webview {
namespace {

std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

TEST(FrameBuilder, HeaderThenBgraRowsSkippingTheStridePadding) {
  // 2 x 2 RGBA with 4 bytes of padding at the end of each row.
  const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,
                                           9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  const FramePayload frame = build_frame_payload(image.data(), 2, 2, 12, 4, 1.5f);
  ASSERT_EQ(frame.size, 2u * 2 * 4 + 12);
  EXPECT_EQ(u32_at(frame.bytes.get()), 2u);
  EXPECT_EQ(u32_at(frame.bytes.get() + 4), 2u);
  float scale;
  std::memcpy(&scale, frame.bytes.get() + 8, 4);
  EXPECT_EQ(scale, 1.5f);
  const std::vector<std::uint8_t> pixels(frame.bytes.get() + 12, frame.bytes.get() + frame.size);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
}

TEST(FrameBuilder, ThreeChannelsGiveOpaquePixels) {
  const std::vector<std::uint8_t> image = {10, 20, 30, 40, 50, 60, 0, 0};  // one row, stride 8
  const FramePayload frame = build_frame_payload(image.data(), 2, 1, 8, 3, 1.0f);
  ASSERT_EQ(frame.size, 2u * 4 + 12);
  const std::vector<std::uint8_t> pixels(frame.bytes.get() + 12, frame.bytes.get() + frame.size);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
}

TEST(FrameBuilder, TheWindowsSurfaceIsCopiedAndOnlyTranslucentPixelsUnpremultiplied) {
  struct Case {
    const char* what;
    std::size_t stride;
  };
  for (const Case c : {Case{"rows without padding", 8}, Case{"padded rows", 12}}) {
    // Cairo's ARGB32 in memory: blue, green, red, alpha, premultiplied.
    std::vector<std::uint8_t> image = {10, 20, 30, 255, 40, 50, 60, 128,  // row 0: opaque, half transparent
                                       1,  2,  3,  0,   5,  6,  7,  255}; // row 1: transparent, opaque
    if (c.stride == 12) {
      image.insert(image.begin() + 8, {0xEE, 0xEE, 0xEE, 0xEE});
      image.insert(image.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    }
    const FramePayload frame = build_frame_payload_from_argb(image.data(), 2, 2, c.stride, 2.0f);
    ASSERT_EQ(frame.size, 2u * 2 * 4 + 12) << c.what;
    EXPECT_EQ(u32_at(frame.bytes.get()), 2u);
    const std::vector<std::uint8_t> pixels(frame.bytes.get() + 12, frame.bytes.get() + frame.size);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 80, 100, 120, 128, 0, 0, 0, 0, 5, 6, 7, 255}))
        << c.what;
  }
}

TEST(FrameBuilder, ASurfaceWithoutAlphaGivesOpaquePixelsWhateverItsTopByte) {
  const std::vector<std::uint8_t> image = {10, 20, 30, 0, 40, 50, 60, 77};
  const FramePayload frame = build_frame_payload_from_argb(image.data(), 2, 1, 8, 1.0f, /*alpha=*/false);
  const std::vector<std::uint8_t> pixels(frame.bytes.get() + 12, frame.bytes.get() + frame.size);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(FrameBuilder, AnOpaqueSurfaceComesOutByteForByte) {
  std::vector<std::uint8_t> image(64 * 32 * 4);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i * 13);
  const FramePayload frame = build_frame_payload_from_argb(image.data(), 64, 32, 64 * 4, 1.0f);
  ASSERT_EQ(frame.size, image.size() + 12);
  EXPECT_EQ(std::memcmp(frame.bytes.get() + 12, image.data(), image.size()), 0);
}

}  // namespace
}  // namespace tessarin::webview
