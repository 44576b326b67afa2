// Map state with more distinct keys or more peers than the compact entry
// fields hold: reads, concurrent merges and snapshot round trips must see
// exactly what the smaller numbers give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/codec/blob.hpp"
#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using testing::sync;

const ContainerId map_root = ContainerId::root_of("m", ContainerType::map);
const ContainerId other_root = ContainerId::root_of("o", ContainerType::map);

std::string key(int i) { return "k" + std::to_string(i); }

Value text(std::string s) { return Value(std::move(s)); }

// A snapshot loaded into a fresh document holds the same values.
void expect_round_trip(Document& doc) {
  auto loaded = ok(Document::from_blobs(77, doc.export_snapshot(), {}));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->deep_value(), doc.deep_value());
}

TEST(CrdtMapEntries, KeysPastSixteenBitsReadMergeAndRoundTrip) {
  constexpr int key_count = 70'000;
  Document a(1);
  Document b(2);
  // A small map first, so the big one's keys are not numbered from zero,
  // and a key of it written again once key numbers are wide.
  ASSERT_TRUE(a.map_set(other_root, "first", text("1")));
  a.commit();
  for (int i = 0; i < key_count; ++i) ASSERT_TRUE(a.map_set(map_root, key(i), Value(static_cast<std::int64_t>(i))));
  a.commit();
  sync(a, b);

  // Concurrent writes at equal Lamport times, on keys numbered past 16 bits:
  // the higher peer wins.
  ASSERT_TRUE(a.map_set(map_root, key(key_count - 1), text("a")));
  ASSERT_TRUE(a.map_delete(map_root, key(65'536)));
  ASSERT_TRUE(a.map_set(other_root, key(key_count - 2), text("a-other")));
  a.commit();
  ASSERT_TRUE(b.map_set(map_root, key(key_count - 1), text("b")));
  ASSERT_TRUE(b.map_set(map_root, key(65'537), text("b")));
  ASSERT_TRUE(b.map_set(map_root, "new", text("b-new")));
  b.commit();
  sync(a, b);

  for (Document* doc : {&a, &b}) {
    EXPECT_EQ(ok(doc->get(map_root, key(key_count - 1))), text("b"));
    EXPECT_FALSE(doc->get(map_root, key(65'536)));
    EXPECT_EQ(ok(doc->get(map_root, key(65'537))), text("b"));
    EXPECT_EQ(ok(doc->get(map_root, key(65'538))), Value(std::int64_t{65'538}));
    EXPECT_EQ(ok(doc->get(map_root, key(3))), Value(std::int64_t{3}));
    EXPECT_EQ(ok(doc->get(map_root, "new")), text("b-new"));
    EXPECT_EQ(ok(doc->get(other_root, "first")), text("1"));
    EXPECT_EQ(ok(doc->get(other_root, key(key_count - 2))), text("a-other"));
  }
  EXPECT_EQ(a.deep_value(), b.deep_value());
  expect_round_trip(a);
}

TEST(CrdtMapEntries, PeersPastFourteenBitsReadMergeAndRoundTrip) {
  constexpr int peer_count = 17'000;
  // One update from many peers, each writing the shared key and one of a
  // hundred others; later peers write at later Lamport times, so the last
  // ones (numbered past 14 bits) win.
  std::vector<Change> changes;
  changes.reserve(peer_count);
  for (int p = 0; p < peer_count; ++p) {
    Change c{.peer = 1'000 + static_cast<PeerId>(p), .counter = 0, .lamport = static_cast<Lamport>(p)};
    c.ops.push_back(Op{map_root, 0, MapSetOp{"shared", Value(static_cast<std::int64_t>(p))}});
    c.ops.push_back(Op{map_root, 1, MapSetOp{key(p % 100), Value(static_cast<std::int64_t>(p))}});
    changes.push_back(std::move(c));
  }
  std::vector<const Change*> ptrs;
  for (const Change& c : changes) ptrs.push_back(&c);
  Document a(1);
  auto st = a.import(codec::encode_blob(BlobKind::update, ptrs));
  ASSERT_TRUE(st) << st.error().chain_text();
  ASSERT_TRUE(st->pending.empty());
  EXPECT_EQ(ok(a.get(map_root, "shared")), Value(std::int64_t{peer_count - 1}));
  EXPECT_EQ(ok(a.get(map_root, key(99))), Value(std::int64_t{peer_count - 1}));

  // Concurrent writes at equal Lamport times against the last (widely
  // numbered) peer: one peer above it wins, one below loses.
  struct Case {
    PeerId peer;
    bool wins;
  };
  for (Case c : {Case{2, false}, Case{1'000'000, true}}) {
    SCOPED_TRACE(c.peer);
    auto b = ok(Document::from_blobs(c.peer, a.export_snapshot(), {}));
    ASSERT_TRUE(b);
    auto a2 = ok(Document::from_blobs(1'000 + peer_count - 1, a.export_snapshot(), {}));
    ASSERT_TRUE(a2);
    ASSERT_TRUE(a2->map_set(map_root, "shared", text("wide")));
    ASSERT_TRUE(a2->map_set(map_root, key(7), text("wide")));
    a2->commit();
    ASSERT_TRUE(b->map_set(map_root, "shared", text("other")));
    ASSERT_TRUE(b->map_delete(map_root, key(7)));
    b->commit();
    sync(*a2, *b);
    for (Document* doc : {a2.get(), b.get()}) {
      EXPECT_EQ(ok(doc->get(map_root, "shared")), text(c.wins ? "other" : "wide"));
      if (c.wins)
        EXPECT_FALSE(doc->get(map_root, key(7)));
      else
        EXPECT_EQ(ok(doc->get(map_root, key(7))), text("wide"));
      EXPECT_EQ(ok(doc->get(map_root, key(8))), Value(std::int64_t{peer_count - 100 + 8}));
    }
    EXPECT_EQ(a2->deep_value(), b->deep_value());
    expect_round_trip(*b);
  }
}

}  // namespace
}  // namespace tessarin::crdt
