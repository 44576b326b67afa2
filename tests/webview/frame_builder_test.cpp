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

}  // namespace
}  // namespace tessarin::webview
