#include "crdt/version_vector.hpp"

#include <gtest/gtest.h>

namespace tessarin::crdt {
namespace {

VersionVector vv(std::initializer_list<std::pair<PeerId, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set(p, c);
  return v;
}

TEST(CrdtVersionVector, ComparesPartially) {
  struct Case {
    VersionVector a, b;
    VersionOrder want;
  };
  const Case cases[] = {
      {vv({}), vv({}), VersionOrder::equal},
      {vv({{1, 3}, {2, 4}}), vv({{2, 4}, {1, 3}}), VersionOrder::equal},
      {vv({{1, 3}}), vv({}), VersionOrder::ahead},
      {vv({{1, 3}, {2, 1}}), vv({{1, 3}}), VersionOrder::ahead},
      {vv({{1, 2}}), vv({{1, 3}}), VersionOrder::behind},
      {vv({{1, 3}}), vv({{2, 1}}), VersionOrder::concurrent},
      {vv({{1, 3}, {2, 1}}), vv({{1, 4}}), VersionOrder::concurrent},
      // A peer set to 0 is no entry at all.
      {vv({{1, 3}, {2, 0}}), vv({{1, 3}}), VersionOrder::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.compare(c.b), c.want);
    EXPECT_EQ(c.a.includes(c.b), c.want == VersionOrder::equal || c.want == VersionOrder::ahead);
  }
}

TEST(CrdtVersionVector, EncodesPeersAsLeb128AndCountsAsZigzag) {
  // 2 entries; peer 1 count 5 (zigzag 10); peer 300 (0xAC 0x02) count 2
  // (zigzag 4).
  EXPECT_EQ(vv({{300, 2}, {1, 5}}).encode(), (std::vector<std::uint8_t>{2, 1, 10, 0xAC, 0x02, 4}));
  EXPECT_EQ(vv({}).encode(), (std::vector<std::uint8_t>{0}));
  // Equal vectors give equal bytes whatever order they were built in.
  EXPECT_EQ(vv({{7, 1}, {UINT64_MAX, 9}, {3, 2}}).encode(), vv({{3, 2}, {7, 1}, {UINT64_MAX, 9}}).encode());
  auto big = vv({{UINT64_MAX, INT32_MAX}, {0, 1}});
  auto back = VersionVector::decode(big.encode());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, big);
}

TEST(CrdtVersionVector, DecodeRejectsMalformedBytes) {
  const std::vector<std::uint8_t> bad[] = {
      {},                                          // no count
      {1, 1},                                      // entry without its count
      {1, 1, 10, 0},                               // trailing byte
      {2, 1, 10, 1, 4},                            // peer 1 twice
      {1, 1, 1},                                   // negative count (zigzag 1 = -1)
      {1, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // count longer than five bytes
      {1, 1, 0x80, 0x80, 0x80, 0x80, 0x10},        // count 2^31, beyond a 32-bit counter
      {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},              // count of entries far beyond the input
  };
  for (const auto& bytes : bad) EXPECT_FALSE(VersionVector::decode(bytes)) << ::testing::PrintToString(bytes);
}

}  // namespace
}  // namespace tessarin::crdt
