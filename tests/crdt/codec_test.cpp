// The blob codec on its own: what the encoder writes the decoder reads back
// exactly, and what a careless or hostile writer produces is refused.
#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "base/json/parse.hpp"
#include "crdt/codec/blob.hpp"

namespace tessarin::crdt {
namespace {

using Blob = std::vector<std::uint8_t>;

const ContainerId map_root = ContainerId::root_of("m", ContainerType::map);
const ContainerId text_root = ContainerId::root_of("t", ContainerType::text);
const ContainerId queue = ContainerId::root_of("q", ContainerType::movable_list);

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
  first.ops.push_back(Op{map_root, 1'000'000, MapSetOp{"plain", Value(plain)}});
  first.ops.push_back(Op{map_root, 1'000'001, MapSetOp{"gone", std::nullopt}});
  first.ops.push_back(
      Op{map_root, 1'000'002, MapSetOp{"child", Value(ContainerId::child_of({big, 1'000'002}, ContainerType::text))}});
  first.ops.push_back(Op{text_root, 1'000'003, TextInsertOp{std::nullopt, "héllo", 5}});
  first.ops.push_back(Op{text_root, 1'000'008, TextInsertOp{OpId{big, 1'000'007}, "!", 1}});
  first.ops.push_back(Op{text_root, 1'000'009, TextInsertOp{OpId{7, 2}, "🙂", 1}});
  first.ops.push_back(Op{text_root, 1'000'010, DeleteOp{{IdSpan{7, 0, 2}, IdSpan{big, 1'000'003, 4}}}});
  first.ops.push_back(Op{child_list, 1'000'011,
                         ListInsertOp{OpId{big, 1'000'010},
                                      {Value(1), Value(ContainerId::child_of({big, 1'000'012}, ContainerType::map))}}});
  first.ops.push_back(Op{queue, 1'000'013, MoveOp{OpId{8, 0}, std::nullopt}});
  first.ops.push_back(Op{queue, 1'000'014, MoveOp{OpId{8, 0}, OpId{big, 1'000'013}}});
  first.ops.push_back(Op{queue, 1'000'015, SetOp{OpId{8, 0}, Value(plain)}});
  Change second{7, 3, 2, {}, {Op{text_root, 3, TextInsertOp{OpId{7, 2}, std::string(300, 'z'), 300}}}};

  for (BlobKind kind : {BlobKind::update, BlobKind::snapshot}) {
    Blob blob = encode({first, second}, kind);
    // The long run of z compresses; updates have the short header.
    if (kind == BlobKind::update)
      EXPECT_EQ(blob[1], 0x20 | codec::form_update | codec::form_compressed_flag);
    else
      EXPECT_TRUE(blob[3] & codec::compressed_flag);
    auto back = codec::decode_blob(blob);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(back->kind, kind);
    ASSERT_EQ(back->changes.size(), 2u);
    EXPECT_EQ(back->changes[0], first);
    EXPECT_EQ(back->changes[1], second);
    auto meta = read_blob_meta(blob);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->start.get(big), 1'000'000);
    EXPECT_EQ(meta->end.get(big), 1'000'016);
    EXPECT_EQ(meta->start.get(7), 3);
    EXPECT_EQ(meta->end.get(7), 303);
  }
  // A small body is left uncompressed.
  Blob small = encode({Change{1, 0, 0, {}, {Op{map_root, 0, MapSetOp{"k", Value(1)}}}}});
  EXPECT_EQ(small[1], 0x20 | codec::form_update);
  EXPECT_TRUE(codec::decode_blob(small));
}

TEST(CrdtCodec, VersionOneBlobsStillRead) {
  // An update as version 1 wrote it: peer 1 inserts "hi" into root text "t".
  const Blob stored{0xC7, 0x74, 0x01, 0x01, 0x89, 0x35, 0xC7, 0x5E, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x01, 0x82, 0x01, 0x74, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00,
                    0x02, 0x68, 0x69};
  auto back = codec::decode_blob(stored);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(back->kind, BlobKind::update);
  ASSERT_EQ(back->changes.size(), 1u);
  EXPECT_EQ(back->changes[0], (Change{1, 0, 0, {}, {Op{text_root, 0, TextInsertOp{std::nullopt, "hi", 2}}}}));
  Blob damaged = stored;
  damaged.back() = 'o';
  EXPECT_FALSE(codec::decode_blob(damaged));  // version 1 keeps its checksum
}

// What a text append that continues its peer's previous atom costs, and
// what keeps a commit in the general form.
TEST(CrdtCodec, TextAppendsAfterTheirOwnAtomTakeTheCompactForm) {
  const PeerId peer = 0x5EED'C0DE'1234'5678ULL;
  auto append = [&](Counter counter, std::optional<OpId> origin, std::string text) {
    auto chars = static_cast<std::uint32_t>(text.size());
    return Change{peer, counter, static_cast<Lamport>(counter + 3), {},
                  {Op{text_root, counter, TextInsertOp{origin, std::move(text), chars}}}};
  };
  Change streamed = append(1'000'000, OpId{peer, 999'999}, "0123456789");
  Blob blob = codec::encode_update(streamed, true);
  EXPECT_EQ(blob.size(), 2u + 8 + 3 + 10);
  EXPECT_EQ(blob[0], codec::magic0);
  EXPECT_EQ(blob[1], 0x20 | codec::form_text_append);
  auto back = codec::decode_blob(blob);
  ASSERT_TRUE(back) << back.error().chain_text();
  ASSERT_EQ(back->changes.size(), 1u);
  const Change& got = back->changes[0];
  // Lamport time and container come from the history that has the atom
  // before; the rest is in the blob.
  EXPECT_TRUE(got.unresolved);
  EXPECT_EQ(got.peer, peer);
  EXPECT_EQ(got.counter, 1'000'000);
  EXPECT_TRUE(got.deps.empty());
  ASSERT_EQ(got.ops.size(), 1u);
  EXPECT_EQ(got.ops[0].counter, 1'000'000);
  EXPECT_EQ(got.ops[0].content, streamed.ops[0].content);
  auto meta = read_blob_meta(blob);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->start.get(peer), 1'000'000);
  EXPECT_EQ(meta->end.get(peer), 1'000'010);

  Change with_dep = streamed;
  with_dep.deps.push_back(OpId{9, 0});
  Change two_ops = streamed;
  two_ops.ops.push_back(Op{map_root, 1'000'010, MapSetOp{"k", Value(1)}});
  struct General {
    const char* why;
    Change change;
    bool follows;
  };
  const General general[] = {
      {"its Lamport time jumped", streamed, false},
      {"it depends on another peer", with_dep, true},
      {"it does more than append", two_ops, true},
      {"it inserts after another peer's atom", append(5, OpId{9, 4}, "x"), true},
      {"it inserts at the start", append(5, std::nullopt, "x"), true},
      {"it is the peer's first atom", append(0, std::nullopt, "x"), true},
  };
  for (const auto& g : general) {
    Blob b = codec::encode_update(g.change, g.follows);
    EXPECT_EQ(b[1] & 0x07, codec::form_update) << g.why;
    auto decoded = codec::decode_blob(b);
    ASSERT_TRUE(decoded) << g.why << ": " << decoded.error().chain_text();
    ASSERT_EQ(decoded->changes.size(), 1u);
    EXPECT_EQ(decoded->changes[0], g.change) << g.why;
  }
}

TEST(CrdtCodec, RefusesMalformedShortHeaderBlobs) {
  // Peer 1, the counter's varint bytes, the text.
  auto text_append = [](std::initializer_list<std::uint8_t> counter, std::string_view tail) {
    Blob b{0xC7, 0x23, 1, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), counter.begin(), counter.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    Blob blob;
  };
  const Case cases[] = {
      {"shorter than its header", {0xC7}},
      {"bad magic", {0xC6, 0x21, 0x00, 0x00, 0x00}},
      {"unsupported format version 3", {0xC7, 0x31, 0x00, 0x00, 0x00}},
      {"unknown kind", {0xC7, 0x22, 0x00, 0x00, 0x00}},
      {"unknown kind", {0xC7, 0x2B, 0x00, 0x00, 0x00}},  // only the general form compresses
      {"body is truncated", {0xC7, 0x21, 0x01}},
      {"trailing bytes", {0xC7, 0x21, 0x00, 0x00, 0x00, 0x00}},
      {"impossible body size", {0xC7, 0x29, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
      {"text append is truncated", {0xC7, 0x23, 1, 0, 0}},
      {"text append is truncated", text_append({0x80}, "")},  // the counter's varint runs off the end
      {"counter is out of range", text_append({0x00}, "a")},  // nothing before the first atom
      {"counter is out of range", text_append({0xFF, 0xFF, 0xFF, 0xFF, 0x08}, "a")},
      {"empty or not UTF-8", text_append({0x05}, "")},
      {"empty or not UTF-8", text_append({0x05}, "ok\xC3")},
      {"past the counter range", text_append({0xFF, 0xFF, 0xFF, 0xFF, 0x07}, "ab")},
  };
  for (const auto& c : cases) {
    auto back = codec::decode_blob(c.blob);
    ASSERT_FALSE(back) << c.what;
    EXPECT_NE(back.error().chain_text().find(c.what), std::string::npos) << back.error().chain_text();
    EXPECT_FALSE(read_blob_meta(c.blob)) << c.what;
  }
}

TEST(CrdtCodec, RefusesWhatNoHonestWriterProduces) {
  Value deep = Value(1);
  for (std::size_t i = 0; i < json::max_depth + 2; ++i) deep = Value(ValueList{deep});
  const ContainerId smuggled = ContainerId::child_of({1, 0}, ContainerType::map);
  struct Case {
    const char* what;
    Change change;
  };
  const Case cases[] = {
      {"value nested too deeply", {1, 0, 0, {}, {Op{map_root, 0, MapSetOp{"k", deep}}}}},
      {"container inside a plain value",
       {1, 0, 0, {}, {Op{map_root, 0, MapSetOp{"k", Value(ValueList{Value(smuggled)})}}}}},
      {"operation does not fit its container", {1, 0, 0, {}, {Op{text_root, 0, MapSetOp{"k", Value(1)}}}}},
      {"operation does not fit its container", {1, 0, 0, {}, {Op{text_root, 0, SetOp{OpId{1, 0}, Value(1)}}}}},
      {"container inside a plain value", {1, 0, 0, {}, {Op{queue, 0, SetOp{OpId{1, 0}, Value(smuggled)}}}}},
      {"not UTF-8", {1, 0, 0, {}, {Op{text_root, 0, TextInsertOp{std::nullopt, "\xFF", 1}}}}},
      {"change without operations", {1, 0, 0, {}, {}}},
      {"counter range",
       {1,
        std::numeric_limits<Counter>::max(),
        0,
        {},
        {Op{text_root, std::numeric_limits<Counter>::max(), TextInsertOp{std::nullopt, "ab", 2}}}}},
  };
  for (const auto& c : cases) {
    auto back = codec::decode_blob(encode({c.change}));
    ASSERT_FALSE(back) << c.what;
    EXPECT_NE(back.error().chain_text().find(c.what), std::string::npos) << back.error().chain_text();
  }
}

// Counters and Lamport times near the top of their range, written by hand
// (no Change can hold them): the decoder checks each range before it adds
// to a counter or a time, so these are refused rather than overflowing.
TEST(CrdtCodec, RefusesCountersAndTimesPastTheirRangeWithoutOverflow) {
  // A general update of peer 1 on root list "l": one change at `counter`
  // with Lamport time counter + `lamport_delta` (zigzag bytes) and `ops`.
  auto update = [](std::initializer_list<std::uint8_t> counter, std::initializer_list<std::uint8_t> lamport_delta,
                   std::uint8_t n_ops, std::initializer_list<std::uint8_t> ops) {
    Blob b{0xC7, 0x21, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x81, 1, 'l', 1, 0};
    b.insert(b.end(), counter.begin(), counter.end());
    b.insert(b.end(), lamport_delta.begin(), lamport_delta.end());
    b.push_back(0);  // no deps
    b.push_back(n_ops);
    b.insert(b.end(), ops.begin(), ops.end());
    return b;
  };
  const std::initializer_list<std::uint8_t> top = {0xFF, 0xFF, 0xFF, 0xFF, 0x07};     // 2^31 - 1
  const std::initializer_list<std::uint8_t> near_top = {0xFE, 0xFF, 0xFF, 0xFF, 0x07};  // 2^31 - 2
  struct Case {
    const char* what;
    Blob blob;
  };
  const Case cases[] = {
      // An insert of two elements at 2^31 - 1: its second atom has no counter.
      {"counter range", update(top, {0}, 1, {3, 0, 0, 2, 0, 0})},
      {"counter range", update(near_top, {0}, 1, {3, 0, 0, 3, 0, 0, 0})},
      // A second op after an atom at 2^31 - 1, whose origin is the atom before it.
      {"counter range", update(top, {0}, 2, {3, 0, 0, 1, 0, 3, 0, 1, 1, 0})},
      {"counter range", update(top, {0}, 1, {4, 0, 0, 2, 'a', 'b'})},
      // lamport - counter as large and as small as a varint holds.
      {"lamport time out of range",
       update({5}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, {3, 0, 0, 1, 0})},
      {"lamport time out of range",
       update(top, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, {3, 0, 0, 1, 0})},
      {"lamport time out of range", update({5}, {0x0B}, 1, {3, 0, 0, 1, 0})},  // 5 - 6 < 0
      // The largest time that fits, but two atoms need one more.
      {"counter range", update({0}, {0xFE, 0xFF, 0xFF, 0xFF, 0x1F}, 1, {3, 0, 0, 2, 0, 0})},
  };
  for (const auto& c : cases) {
    auto back = codec::decode_blob(c.blob);
    ASSERT_FALSE(back) << c.what;
    EXPECT_NE(back.error().chain_text().find(c.what), std::string::npos) << back.error().chain_text();
  }
  // The last atom a peer can have is at 2^31 - 2, ending the change at 2^31 - 1.
  auto last = codec::decode_blob(update(near_top, {0}, 1, {3, 0, 0, 1, 0}));
  ASSERT_TRUE(last) << last.error().chain_text();
  EXPECT_EQ(last->changes[0].end(), std::numeric_limits<Counter>::max());
}

}  // namespace
}  // namespace tessarin::crdt
