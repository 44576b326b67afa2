// The blob codec on its own: what the encoder writes the decoder reads back
// exactly, and what a careless or hostile writer produces is refused.
#include <gtest/gtest.h>

#include <limits>

#include "crdt/codec/blob.hpp"

namespace tessarin::crdt {
namespace {

using Blob = std::vector<std::uint8_t>;

const ContainerId kMap = ContainerId::root_of("m", ContainerType::map);
const ContainerId kText = ContainerId::root_of("t", ContainerType::text);
const ContainerId kQueue = ContainerId::root_of("q", ContainerType::movable_list);

Blob encode(const std::vector<Change>& changes, BlobKind kind = BlobKind::update) {
  std::vector<const Change*> ptrs;
  for (const auto& c : changes) ptrs.push_back(&c);
  return codec::encode_blob(kind, ptrs);
}

TEST(CrdtCodec, EveryOpAndValueKindRoundTrips) {
  const PeerId big = std::numeric_limits<PeerId>::max();
  const ContainerId child_list = ContainerId::child_of({big, 1'000'000}, ContainerType::list);
  ValueMap plain{{"n", Value()},
                 {"b", Value(false)},
                 {"i", Value(std::numeric_limits<std::int64_t>::min())},
                 {"d", Value(-1.5e300)},
                 {"s", Value("ü")},
                 {"x", Value(Bytes{0, 1, 255})},
                 {"l", Value(ValueList{Value(true), Value(ValueMap{})})}};
  Change first{big, 1'000'000, 4'000'000'000u, {OpId{7, 3}, OpId{8, 0}}, {}};
  first.ops.push_back(Op{kMap, 1'000'000, MapSetOp{"plain", Value(plain)}});
  first.ops.push_back(Op{kMap, 1'000'001, MapSetOp{"gone", std::nullopt}});
  first.ops.push_back(
      Op{kMap, 1'000'002, MapSetOp{"child", Value(ContainerId::child_of({big, 1'000'002}, ContainerType::text))}});
  first.ops.push_back(Op{kText, 1'000'003, TextInsertOp{std::nullopt, "héllo", 5}});
  first.ops.push_back(Op{kText, 1'000'008, TextInsertOp{OpId{big, 1'000'007}, "!", 1}});
  first.ops.push_back(Op{kText, 1'000'009, TextInsertOp{OpId{7, 2}, "🙂", 1}});
  first.ops.push_back(Op{kText, 1'000'010, DeleteOp{{IdSpan{7, 0, 2}, IdSpan{big, 1'000'003, 4}}}});
  first.ops.push_back(Op{child_list, 1'000'011,
                         ListInsertOp{OpId{big, 1'000'010},
                                      {Value(1), Value(ContainerId::child_of({big, 1'000'012}, ContainerType::map))}}});
  first.ops.push_back(Op{kQueue, 1'000'013, MoveOp{OpId{8, 0}, std::nullopt}});
  first.ops.push_back(Op{kQueue, 1'000'014, MoveOp{OpId{8, 0}, OpId{big, 1'000'013}}});
  Change second{7, 3, 2, {}, {Op{kText, 3, TextInsertOp{OpId{7, 2}, std::string(300, 'z'), 300}}}};

  for (BlobKind kind : {BlobKind::update, BlobKind::snapshot}) {
    Blob blob = encode({first, second}, kind);
    EXPECT_TRUE(blob[3] & codec::kCompressedFlag);  // the long run of z compresses
    auto back = codec::decode_blob(blob);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(back->kind, kind);
    ASSERT_EQ(back->changes.size(), 2u);
    EXPECT_EQ(back->changes[0], first);
    EXPECT_EQ(back->changes[1], second);
    auto meta = read_blob_meta(blob);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->start.get(big), 1'000'000);
    EXPECT_EQ(meta->end.get(big), 1'000'015);
    EXPECT_EQ(meta->start.get(7), 3);
    EXPECT_EQ(meta->end.get(7), 303);
  }
  // A small body is left uncompressed.
  Blob small = encode({Change{1, 0, 0, {}, {Op{kMap, 0, MapSetOp{"k", Value(1)}}}}});
  EXPECT_FALSE(small[3] & codec::kCompressedFlag);
  EXPECT_TRUE(codec::decode_blob(small));
}

TEST(CrdtCodec, RefusesWhatNoHonestWriterProduces) {
  Value deep = Value(1);
  for (int i = 0; i < codec::kMaxValueDepth + 2; ++i) deep = Value(ValueList{deep});
  const ContainerId smuggled = ContainerId::child_of({1, 0}, ContainerType::map);
  struct Case {
    const char* what;
    Change change;
  };
  const Case cases[] = {
      {"value nested too deeply", {1, 0, 0, {}, {Op{kMap, 0, MapSetOp{"k", deep}}}}},
      {"container inside a plain value",
       {1, 0, 0, {}, {Op{kMap, 0, MapSetOp{"k", Value(ValueList{Value(smuggled)})}}}}},
      {"operation does not fit its container", {1, 0, 0, {}, {Op{kText, 0, MapSetOp{"k", Value(1)}}}}},
      {"not UTF-8", {1, 0, 0, {}, {Op{kText, 0, TextInsertOp{std::nullopt, "\xFF", 1}}}}},
      {"change without operations", {1, 0, 0, {}, {}}},
      {"counter range",
       {1,
        std::numeric_limits<Counter>::max(),
        0,
        {},
        {Op{kText, std::numeric_limits<Counter>::max(), TextInsertOp{std::nullopt, "ab", 2}}}}},
  };
  for (const auto& c : cases) {
    auto back = codec::decode_blob(encode({c.change}));
    ASSERT_FALSE(back) << c.what;
    EXPECT_NE(back.error().chain_text().find(c.what), std::string::npos) << back.error().chain_text();
  }
}

}  // namespace
}  // namespace tessarin::crdt
