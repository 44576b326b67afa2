// History exchange: updates, snapshots, ranges, pending operations, blob
// headers and damaged blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "crdt/codec/blob.hpp"
#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using Blob = std::vector<std::uint8_t>;

const ContainerId text_root = Document::root("t", ContainerType::text);
const ContainerId map_root = Document::root("m", ContainerType::map);

// Collects every local commit's update.
struct Recorder {
  explicit Recorder(Document& doc)
      : sub(doc.subscribe_local_update(
            [this](std::span<const std::uint8_t> b) { blobs.emplace_back(b.begin(), b.end()); })) {}
  std::vector<Blob> blobs;
  Subscription sub;
};

TEST(CrdtSync, OpsWithMissingHistoryWaitAndApplyWhenItArrives) {
  Document a(1), b(2);
  Recorder rec(a);
  ASSERT_TRUE(a.text_insert(text_root, 0, "one "));
  a.commit();
  ASSERT_TRUE(a.text_insert(text_root, 4, "two "));
  a.commit();
  ASSERT_TRUE(a.map_set(map_root, "k", Value(1)));
  a.commit();
  ASSERT_EQ(rec.blobs.size(), 3u);

  // The last two arrive first: nothing applies, both are reported held.
  auto st = ok(b.import(rec.blobs[2]));
  EXPECT_TRUE(st.applied.empty());
  EXPECT_EQ(st.pending, (std::vector<IdSpan>{{1, 8, 1}}));
  st = ok(b.import(rec.blobs[1]));
  EXPECT_EQ(st.pending, (std::vector<IdSpan>{{1, 4, 4}}));
  EXPECT_EQ(b.pending(), (std::vector<IdSpan>{{1, 4, 5}}));
  EXPECT_EQ(ok(b.text(text_root)), "");
  EXPECT_TRUE(b.version().empty());

  // The first releases everything; a duplicate changes nothing.
  st = ok(b.import(rec.blobs[0]));
  EXPECT_TRUE(st.pending.empty());
  EXPECT_EQ(st.applied, (std::vector<IdSpan>{{1, 0, 9}}));
  EXPECT_TRUE(b.pending().empty());
  st = ok(b.import(rec.blobs[1]));
  EXPECT_TRUE(st.applied.empty());
  EXPECT_EQ(b.deep_value(), a.deep_value());
}

TEST(CrdtSync, HeldOpsSurviveUntilAnotherPeersHistoryArrives) {
  // c's edit depends on b's, which depends on a's; c's reaches d first.
  Document a(1), b(2), c(3), d(4);
  ASSERT_TRUE(a.text_insert(text_root, 0, "a"));
  a.commit();
  testing::pull(b, a);
  ASSERT_TRUE(b.text_insert(text_root, 1, "b"));
  b.commit();
  testing::pull(c, b);
  ASSERT_TRUE(c.text_insert(text_root, 2, "c"));
  c.commit();
  ASSERT_FALSE(ok(d.import(c.export_range(3, 0, 1))).pending.empty());
  ASSERT_FALSE(ok(d.import(b.export_range(2, 0, 1))).pending.empty());
  EXPECT_EQ(d.pending().size(), 2u);
  EXPECT_TRUE(ok(d.import(a.export_range(1, 0, 1))).pending.empty());
  EXPECT_EQ(ok(d.text(text_root)), "abc");
}

TEST(CrdtSync, OpsReferringToUnknownIdsWaitEvenWithoutDeps) {
  // A peer that forgets to list a dependency: its insert after a's text
  // must not be placed before that text exists.
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, "ab"));
  a.commit();
  Change careless{2, 0, 5, {}, {Op{text_root, 0, TextInsertOp{OpId{1, 1}, "X", 1}}}};
  const Change* one = &careless;
  Blob blob = codec::encode_blob(BlobKind::update, std::span(&one, 1));
  Document b(3);
  EXPECT_EQ(ok(b.import(blob)).pending, (std::vector<IdSpan>{{2, 0, 1}}));
  ASSERT_TRUE(b.import(a.export_snapshot()));
  EXPECT_EQ(ok(b.text(text_root)), "abX");
  EXPECT_TRUE(b.pending().empty());
}

TEST(CrdtSync, OpsThatClaimAnEarlierTimeThanWhatTheyFollowAreHeld) {
  // Replicas order inserts by Lamport time on the promise that an atom is
  // later than its origin; a change breaking it would be placed differently
  // depending on arrival order, so it is never applied.
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, "abcdef"));  // Lamport 0..5
  a.commit();
  Change early{2, 0, 3, {OpId{1, 5}}, {Op{text_root, 0, TextInsertOp{OpId{1, 5}, "X", 1}}}};
  const Change* one = &early;
  Document b(3);
  ASSERT_TRUE(b.import(a.export_snapshot()));
  EXPECT_EQ(ok(b.import(codec::encode_blob(BlobKind::update, std::span(&one, 1)))).pending,
            (std::vector<IdSpan>{{2, 0, 1}}));
  EXPECT_EQ(ok(b.text(text_root)), "abcdef");
}

TEST(CrdtSync, ExportsSinceAVersionAndByPeerRange) {
  Document a(1), b(2);
  ASSERT_TRUE(a.text_insert(text_root, 0, "hello"));
  a.commit();
  VersionVector mid = a.version();
  ASSERT_TRUE(a.text_insert(text_root, 5, " world"));
  a.commit();
  // Commits of one peer join in history; exports cut them where asked.
  Blob tail = a.export_since(mid);
  auto meta = ok(read_blob_meta(tail));
  EXPECT_EQ(meta.kind, BlobKind::update);
  EXPECT_EQ(meta.start.get(1), 5);
  EXPECT_EQ(meta.end.get(1), 11);
  // Alone the tail waits for its start.
  EXPECT_FALSE(ok(b.import(tail)).pending.empty());
  ASSERT_TRUE(b.import(a.export_range(1, 0, 3)));  // "hel"
  EXPECT_EQ(ok(b.text(text_root)), "hel");
  ASSERT_TRUE(b.import(a.export_range(1, 2, 5)));  // overlaps what b has
  EXPECT_EQ(ok(b.text(text_root)), "hello world");
  EXPECT_TRUE(b.pending().empty());

  Blob snapshot = a.export_snapshot();
  auto smeta = ok(read_blob_meta(snapshot));
  EXPECT_EQ(smeta.kind, BlobKind::snapshot);
  EXPECT_TRUE(smeta.start.empty());
  EXPECT_EQ(smeta.end, a.version());
  EXPECT_EQ(ok(read_blob_meta(a.export_since(a.version()))).changes, 0u);
}

TEST(CrdtSync, FrontierHoldsTheTipsOfConcurrentHistories) {
  Document a(1), b(2), c(3);
  EXPECT_TRUE(a.frontier().empty());
  ASSERT_TRUE(a.text_insert(text_root, 0, "ab"));
  a.commit();
  ASSERT_TRUE(b.text_insert(text_root, 0, "c"));
  b.commit();
  testing::sync(a, b);
  EXPECT_EQ(a.frontier(), (std::vector<OpId>{{1, 1}, {2, 0}}));
  EXPECT_EQ(a.frontier(), b.frontier());
  // c sees both and writes: its edit is now the only tip.
  testing::pull(c, a);
  ASSERT_TRUE(c.map_set(map_root, "k", Value(1)));
  c.commit();
  testing::pull(a, c);
  EXPECT_EQ(a.frontier(), (std::vector<OpId>{{3, 0}}));
  auto copy = ok(Document::from_blobs(9, a.export_snapshot(), {}));
  EXPECT_EQ(copy->frontier(), a.frontier());

  // A frontier stands for everything behind it.
  EXPECT_EQ(ok(a.version_of(a.frontier())), a.version());
  VersionVector only_b = ok(a.version_of(std::vector<OpId>{{2, 0}}));
  EXPECT_EQ(only_b.get(2), 1);
  EXPECT_EQ(only_b.get(1), 0);
  EXPECT_EQ(ok(a.version_of(std::vector<OpId>{{1, 1}})).compare(only_b), VersionOrder::concurrent);
  EXPECT_FALSE(a.version_of(std::vector<OpId>{{5, 0}}));
}

TEST(CrdtSync, DamagedBlobsAreRefusedAndChangeNothing) {
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, std::string(300, 'x')));  // large enough to compress
  ASSERT_TRUE(a.map_set(map_root, "k", Value("v")));
  a.commit();
  Blob good = a.export_snapshot();
  ASSERT_TRUE(read_blob_meta(good));
  ASSERT_TRUE(good[3] & codec::compressed_flag);

  std::vector<Blob> bad;
  bad.push_back({});
  bad.push_back(Blob(good.begin(), good.begin() + 7));  // header cut short
  bad.push_back(Blob(good.begin(), good.end() - 1));    // body cut short
  for (std::size_t at :
       {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{5}, good.size() / 2, good.size() - 1}) {
    Blob b = good;
    b[at] ^= 0x41;
    bad.push_back(b);
  }
  Document b(2);
  ASSERT_TRUE(b.text_insert(text_root, 0, "mine"));
  b.commit();
  Value before = b.deep_value();
  for (const auto& blob : bad) {
    EXPECT_FALSE(read_blob_meta(blob));
    EXPECT_FALSE(b.import(blob));
  }
  // Without verification a wrong checksum alone is no error.
  Blob wrong_sum = good;
  wrong_sum[5] ^= 0x41;
  EXPECT_TRUE(read_blob_meta(wrong_sum, false));
  EXPECT_EQ(b.deep_value(), before);
  EXPECT_TRUE(b.pending().empty());

  // A later version, in the long header and in the short one.
  Blob future = good;
  future[2] = 3;
  Blob future_short{0xC7, 0x31, 0x00, 0x00, 0x00};
  for (const auto& blob : {future, future_short}) {
    auto err = b.import(blob);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().chain_text().find("version 3"), std::string::npos) << err.error().chain_text();
  }
}

// A streamed reply: each commit's update is the compact form, which a
// replica completes from the atom before it, whenever that arrives.
TEST(CrdtSync, StreamedAppendsTravelCompactAndApplyInAnyOrder) {
  Document a(0x5EED'C0DE'1234'5678ULL), b(2), c(3);
  Recorder rec(a);
  ASSERT_TRUE(a.map_set(map_root, "title", Value("reply")));
  a.commit();
  auto reply = ok(a.map_set_container(map_root, "text", ContainerType::text));
  ASSERT_TRUE(a.text_insert(reply, 0, "Hel"));
  a.commit();
  for (std::string_view piece : {"lo, ", "wörld", "! 🙂"}) {
    ASSERT_TRUE(a.text_insert(reply, *a.length(reply), piece));
    a.commit();
  }
  ASSERT_EQ(rec.blobs.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(rec.blobs[i][1], 0x20 | codec::form_text_append) << i;
    EXPECT_LE(rec.blobs[i].size(), 2u + 8 + 1 + 6) << i;
  }

  // In order.
  for (const auto& blob : rec.blobs) ASSERT_TRUE(b.import(blob));
  EXPECT_EQ(ok(b.text(reply)), "Hello, wörld! 🙂");

  // Reversed, with a duplicate: the appends wait for their history.
  for (std::size_t i = 5; i-- > 0;) {
    auto st = ok(c.import(rec.blobs[i]));
    EXPECT_EQ(st.applied.empty(), i > 0) << i;
  }
  ASSERT_TRUE(c.import(rec.blobs[3]));
  EXPECT_TRUE(c.pending().empty());
  EXPECT_EQ(c.deep_value(), a.deep_value());

  // Another peer's edit in between keeps the next append in the general
  // form (its Lamport time jumps), and everything still converges.
  ASSERT_TRUE(b.text_insert(reply, 0, ">> "));
  b.commit();
  testing::pull(a, b);
  ASSERT_TRUE(a.text_insert(reply, *a.length(reply), " bye"));
  a.commit();
  EXPECT_EQ(rec.blobs.back()[1] & 0x07, codec::form_update);
  ASSERT_TRUE(a.text_insert(reply, *a.length(reply), "!"));
  a.commit();
  EXPECT_EQ(rec.blobs.back()[1], 0x20 | codec::form_text_append);
  testing::sync(a, b);
  EXPECT_EQ(ok(b.text(reply)), ">> Hello, wörld! 🙂 bye!");
  EXPECT_EQ(b.deep_value(), a.deep_value());
}

TEST(CrdtSync, CompactAppendsThatDoNotContinueTextAreRefused) {
  auto append_after = [](Counter counter, std::string_view text) {
    Blob b{0xC7, 0x23, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(counter)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  // Peer 1's atom 0 is a map write.
  Document a(1);
  ASSERT_TRUE(a.map_set(map_root, "k", Value(1)));
  a.commit();
  Blob after_map = append_after(1, "y");
  Document b(2);
  ASSERT_TRUE(b.import(a.export_snapshot()));
  Value before = b.deep_value();
  auto err = b.import(after_map);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().chain_text().find("not text"), std::string::npos) << err.error().chain_text();
  EXPECT_EQ(b.deep_value(), before);
  EXPECT_EQ(b.version(), a.version());
  EXPECT_TRUE(b.pending().empty());
  // Atom 1 is text; an append after it applies.
  ASSERT_TRUE(a.text_insert(text_root, 0, "x"));
  a.commit();
  testing::pull(b, a);
  ASSERT_TRUE(b.import(append_after(2, "y")));
  EXPECT_EQ(ok(b.text(text_root)), "xy");

  // Held before its history arrives, a bad one is dropped once it does.
  Document c(3);
  EXPECT_FALSE(ok(c.import(after_map)).pending.empty());
  ASSERT_TRUE(c.import(a.export_range(1, 0, 1)));
  EXPECT_TRUE(c.pending().empty());
  EXPECT_EQ(c.version().get(1), 1);
  ASSERT_TRUE(c.import(a.export_snapshot()));
  EXPECT_EQ(c.deep_value(), a.deep_value());
}

// A blob opening an empty document is read straight into the stored
// history; a document with change subscribers reads it the general way.
// Both must hold the same history, take later edits the same way, and
// refuse the same damaged blobs without keeping any of them.
struct Opened {
  std::unique_ptr<Document> doc;
  Result<ImportStatus> status;
};

Opened open_blob(std::span<const std::uint8_t> blob, bool general) {
  auto doc = std::make_unique<Document>(1);
  Subscription sub;
  if (general) sub = doc->subscribe([](const DocEvent&) {});
  auto status = doc->import(blob, "open");
  return {std::move(doc), std::move(status)};
}

std::vector<IdSpan> sorted(std::vector<IdSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const IdSpan& a, const IdSpan& b) { return std::tie(a.peer, a.counter) < std::tie(b.peer, b.counter); });
  return spans;
}

TEST(CrdtSync, OpeningFromABlobMatchesTheGeneralImport) {
  const ContainerId list = Document::root("l", ContainerType::list);
  const ContainerId moves = Document::root("mv", ContainerType::movable_list);
  auto two_peers = [&](Document& a) {
    Document b(2);
    ASSERT_TRUE(a.text_insert(text_root, 0, "hello wörld"));
    ASSERT_TRUE(a.list_insert_many(list, 0, {Value(1), Value("two"), Value(ValueList{Value(3.5), Value()})}));
    auto child = a.list_insert_container(list, 1, ContainerType::map);
    ASSERT_TRUE(child);
    ASSERT_TRUE(a.map_set(*child, "k", Value(true)));
    a.commit();
    testing::sync(a, b);
    ASSERT_TRUE(b.text_insert(text_root, 5, ","));
    ASSERT_TRUE(b.text_delete(text_root, 0, 1));
    ASSERT_TRUE(b.list_delete(list, 0, 2));
    ASSERT_TRUE(b.map_set(map_root, "who", Value("b")));
    b.commit();
    ASSERT_TRUE(a.text_append(text_root, " again"));
    a.commit();
    testing::sync(a, b);
    ASSERT_TRUE(a.text_append(text_root, "!"));
    ASSERT_TRUE(a.map_delete(map_root, "who"));
    a.commit();
  };
  auto moved_and_set = [&](Document& a) {
    ASSERT_TRUE(a.list_insert_many(moves, 0, {Value(1), Value(2), Value(3)}));
    a.commit();
    ASSERT_TRUE(a.list_move(moves, 0, 2));
    ASSERT_TRUE(a.list_set(moves, 1, Value("x")));
    a.commit();
  };
  auto plain_map = [&](Document& a) {
    ASSERT_TRUE(a.map_set(map_root, "plain", Value(ValueMap{{"a", Value(1)}, {"b", Value(ValueList{})}})));
    ASSERT_TRUE(a.text_insert(text_root, 0, "x"));
    a.commit();
  };
  for (auto [name, build] : {std::pair<const char*, std::function<void(Document&)>>{"two peers", two_peers},
                             {"moves and sets", moved_and_set},
                             {"plain map", plain_map}}) {
    SCOPED_TRACE(name);
    Document a(1);
    build(a);
    for (const Blob& blob : {a.export_snapshot(), a.export_since(VersionVector())}) {
      Opened fast = open_blob(blob, false), general = open_blob(blob, true);
      ASSERT_TRUE(fast.status) << fast.status.error().chain_text();
      ASSERT_TRUE(general.status) << general.status.error().chain_text();
      EXPECT_EQ(sorted(fast.status->applied), sorted(general.status->applied));
      EXPECT_TRUE(fast.status->pending.empty());
      EXPECT_EQ(fast.doc->deep_value(), a.deep_value());
      EXPECT_EQ(fast.doc->version(), general.doc->version());
      EXPECT_EQ(fast.doc->frontier(), general.doc->frontier());
      EXPECT_EQ(fast.doc->export_snapshot(), general.doc->export_snapshot());
      // The author goes on where it left off: a streamed append joins its
      // last change the same way in both.
      for (Opened* o : {&fast, &general}) {
        o->doc->set_peer_id(1);
        ASSERT_TRUE(o->doc->text_append(text_root, "+more"));
        o->doc->commit();
      }
      EXPECT_EQ(fast.doc->export_snapshot(), general.doc->export_snapshot());
      EXPECT_EQ(fast.doc->deep_value(), general.doc->deep_value());
    }
  }
}

TEST(CrdtSync, DamagedBlobsOpeningADocumentAreRefusedAsBefore) {
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, "hé"));
  ASSERT_TRUE(a.map_set(map_root, "k", Value(ValueList{Value(1)})));
  a.commit();
  ASSERT_TRUE(a.text_delete(text_root, 0, 1));
  a.commit();
  // An update in the general form carries no checksum, so damage reaches
  // the body reader.
  Blob good = a.export_since(VersionVector());
  ASSERT_LT(good.size(), 128u);
  std::vector<Blob> damaged;
  for (std::size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.begin(), good.begin() + n);
  for (std::size_t at = 0; at < good.size(); ++at)
    for (std::uint8_t flip : {0x01, 0x40, 0x80}) {
      Blob b = good;
      b[at] ^= flip;
      damaged.push_back(b);
    }
  for (const Blob& blob : damaged) {
    Opened fast = open_blob(blob, false), general = open_blob(blob, true);
    ASSERT_EQ(bool(fast.status), bool(general.status));
    if (!fast.status) {
      EXPECT_EQ(fast.status.error().chain_text(), general.status.error().chain_text());
      EXPECT_TRUE(fast.doc->version().empty());
      EXPECT_TRUE(fast.doc->pending().empty());
    } else {
      EXPECT_EQ(sorted(fast.status->applied), sorted(general.status->applied));
      EXPECT_EQ(sorted(fast.status->pending), sorted(general.status->pending));
      EXPECT_EQ(fast.doc->deep_value(), general.doc->deep_value());
      EXPECT_EQ(fast.doc->export_snapshot(), general.doc->export_snapshot());
    }
  }
}

}  // namespace
}  // namespace tessarin::crdt
