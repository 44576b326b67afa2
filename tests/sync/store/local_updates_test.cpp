// The local-update path of a chat: which pieces each committed update
// becomes, and that every piece is queued durably and pushed in order.
#include <gtest/gtest.h>

#include "crdt/codec/blob.hpp"
#include "store_test_util.hpp"
#include "sync/store/local_updates.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::ok;
using testing::open_store;
using testing::RawDb;

const crdt::ContainerId text_root = crdt::Document::root("body", crdt::ContainerType::text);

// The chat's open record as a host would keep it.
struct FakeRecord : LocalUpdateHost {
  crdt::Document doc{0x1234};
  crdt::Document* elsewhere = nullptr;  // a document the record does not own
  // Handed out locked by lock_chat_client; whoever holds that lock may call push_update and touch
  // pushed.
  std::mutex client_mu;
  bool client_attached = true;
  std::vector<OutboxBatch> pushed;  // under client_mu
  mutable std::mutex retained_mu;
  std::vector<OutboxBatch> retained;  // under retained_mu
  std::atomic<bool> storage_failed{false};

  crdt::Document& local_update_document() override { return elsewhere ? *elsewhere : doc; }
  std::unique_lock<std::mutex> lock_chat_client() override { return std::unique_lock(client_mu); }
  // Takes no lock itself: the caller is expected to hold the one from lock_chat_client, and
  // locking the non-recursive mutex a second time here would break. The bytes are copied because
  // the span is only a view of the caller's buffer.
  void push_update(std::string_view batch_id, std::span<const std::uint8_t> bytes) override {
    if (client_attached) pushed.push_back(OutboxBatch{std::string(batch_id), {bytes.begin(), bytes.end()}});
  }
  void retain_failed_batch(OutboxBatch batch) override {
    storage_failed = true;
    std::lock_guard lock(retained_mu);
    retained.push_back(std::move(batch));
  }
  // Hands out a copy, so the caller can write the batches without holding retained_mu while new
  // failures are added behind them.
  std::vector<OutboxBatch> retained_batches() const override {
    std::lock_guard lock(retained_mu);
    return retained;
  }
  // Drops the oldest `count` batches, which must not exceed the number retained. With three
  // retained and two stored, the third stays and storage_failed remains true; the flag clears only
  // once nothing is left.
  void retained_batches_stored(std::size_t count) override {
    std::lock_guard lock(retained_mu);
    retained.erase(retained.begin(), retained.begin() + static_cast<std::ptrdiff_t>(count));
    if (retained.empty()) storage_failed = false;
  }
};

// One call makes one commit and so one local update, which lets the tests index raw by call. It
// returns void because ASSERT_TRUE needs that; a failed append leaves only this helper, before the
// commit.
void append(crdt::Document& doc, std::string_view text) {
  ASSERT_TRUE(doc.text_append(text_root, text));
  doc.commit();
}

// The fallback differs from the empty string, so a failed read can't pass for an empty document.
std::string text_of(crdt::Document& doc) { return doc.text(text_root).value_or("<unreadable>"); }

// A half-open range of one peer's counters: start is included, end is the next free one.
struct Span {
  crdt::Counter start;
  crdt::Counter end;
};
// Reads the range from the blob's metadata without importing it. An unreadable blob fails the test
// and yields -1, -1, which matches no expected piece.
Span span_of(std::span<const std::uint8_t> blob, crdt::PeerId peer) {
  auto meta = crdt::read_blob_meta(blob, false);
  EXPECT_TRUE(meta);
  return meta ? Span{meta->start.get(peer), meta->end.get(peer)} : Span{-1, -1};
}

// Member order matters. The store opens inside dir, and capture comes last because its initializer
// needs record->doc and its callback fills raw; on destruction it goes first, before either of
// them.
class LocalUpdates : public ::testing::Test {
protected:
  test::TempDir dir;
  std::shared_ptr<DocsStore> store = open_store(dir.path());
  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  std::vector<std::vector<std::uint8_t>> raw;  // every committed update, as the library gave it
  crdt::Subscription capture = record->doc.subscribe_local_update(
      [this](std::span<const std::uint8_t> u) { raw.emplace_back(u.begin(), u.end()); });
};

TEST_F(LocalUpdates, ConsecutiveUpdatesArePublishedUnchangedDurablyAndInOrder) {
  auto publisher = LocalUpdatePublisher::create(record->doc, "chat", record, store);
  EXPECT_EQ(publisher->last_queued(), "");
  auto sub = publisher->listen(record->doc);
  append(record->doc, "Hello");
  append(record->doc, ", world");
  append(record->doc, "!");
  ASSERT_TRUE(store->flush_outbox());
  // Read only after the flush, because batches are queued and written later; without it rows could
  // still be missing.
  auto stored = ok(store->load_outbox("chat"));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored, record->pushed);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i].bytes, raw[i]);
  EXPECT_NE(stored[0].batch_id, stored[1].batch_id);
  EXPECT_NE(stored[1].batch_id, stored[2].batch_id);
  // The last one queued: a snapshot exported from now on covers all three.
  EXPECT_EQ(publisher->last_queued(), stored[2].batch_id);

  // A new document holding only the outbox has the whole text.
  crdt::Document replica(99);
  for (const auto& b : stored) ASSERT_TRUE(replica.import(b.bytes));
  EXPECT_EQ(text_of(replica), "Hello, world!");
}

TEST_F(LocalUpdates, PiecesFollowTheCursor) {
  const auto peer = record->doc.peer_id();
  append(record->doc, "ab");    // counters 0..2
  append(record->doc, "cde");   // 2..5
  append(record->doc, "fghi");  // 5..9
  auto& doc = record->doc;

  // `update` is an index into raw, and `next_after` is the counter the cursor must hold
  // afterwards.
  struct Case {
    const char* name;
    ReorderCursor cursor;
    std::size_t update;
    std::vector<Span> pieces;  // each piece's span of the peer
    crdt::Counter next_after;
  };
  // The cursor names a peer and the next counter to publish. For example, at 3 with update 2..5,
  // only 3..5 is new; at 2 with update 5..9, the gap 2..5 is exported from the document together
  // with the update, as one piece 2..9.
  const Case cases[] = {
      {"continues the cursor", {peer, 2}, 1, {{2, 5}}, 5},
      {"already published", {peer, 5}, 1, {}, 5},
      {"published beyond it", {peer, 9}, 0, {}, 9},
      {"a hole before it: the missing range is exported", {peer, 2}, 2, {{2, 9}}, 9},
      {"an overlap: only what is new", {peer, 3}, 1, {{3, 5}}, 5},
      {"another peer's cursor: restarts at the update", {0x999, 40}, 2, {{5, 9}}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since pieces_of moves the cursor it is given.
    ReorderCursor cursor = c.cursor;
    auto pieces = LocalUpdatePublisher::pieces_of(raw[c.update], cursor, doc);
    // Must stop the test on a mismatch, as the loop below indexes c.pieces by the number of actual
    // pieces.
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto s = span_of(pieces[i], peer);
      EXPECT_EQ(s.start, c.pieces[i].start);
      EXPECT_EQ(s.end, c.pieces[i].end);
    }
    EXPECT_EQ(cursor, (ReorderCursor{peer, c.next_after}));
  }

  // The filled hole carries the lost update's text: a replica that had only
  // the first update ends up with all of it.
  ReorderCursor cursor{peer, 2};
  // raw[2] alone covers only 5..9, so the replica below can reach the full text only if this piece
  // also brings "cde".
  auto filled = LocalUpdatePublisher::pieces_of(raw[2], cursor, doc);
  crdt::Document replica(7);
  ASSERT_TRUE(replica.import(raw[0]));
  ASSERT_TRUE(replica.import(filled.at(0)));
  EXPECT_EQ(text_of(replica), "abcdefghi");
}

TEST_F(LocalUpdates, UpdatesItCannotPlaceArePublishedAsTheyAre) {
  // Two peers in one blob.
  crdt::Document other(0x77);
  append(other, "x");
  append(record->doc, "y");
  // After this import the other document holds changes of both peers, so exporting since an empty
  // version gives a blob spanning two.
  ASSERT_TRUE(other.import(record->doc.export_snapshot()));
  const auto two_peers = other.export_since({});
  const std::vector<std::uint8_t> corrupt{0xC7, 0x21, 0xFF, 0xFF};
  for (const auto& blob : {two_peers, corrupt}) {
    ReorderCursor cursor{record->doc.peer_id(), 1};
    auto pieces = LocalUpdatePublisher::pieces_of(blob, cursor, record->doc);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], blob);
    // The cursor stays where it was, so the next ordinary update is still measured from the same
    // point.
    EXPECT_EQ(cursor, (ReorderCursor{record->doc.peer_id(), 1}));
  }
  // A range the document does not hold falls back to the update as it is.
  LogCapture::instance();
  ReorderCursor cursor{0x77, 0};
  std::vector<std::uint8_t> last;
  {
    crdt::Document again(0x77);
    // Each update overwrites the one before, leaving only that of "d", 3..4.
    auto s = again.subscribe_local_update([&](std::span<const std::uint8_t> u) { last.assign(u.begin(), u.end()); });
    append(again, "abc");
    append(again, "d");
  }
  // With the cursor at 0 the gap is 0..3, but record->doc never saw this peer's "abc" and can't
  // export it.
  auto pieces = LocalUpdatePublisher::pieces_of(last, cursor, record->doc);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], last);
  // The cursor still moves past the update, so the same gap is not met again on the next one.
  EXPECT_EQ(cursor, (ReorderCursor{0x77, 4}));
  EXPECT_EQ(LogCapture::instance().lines_with("chat2: couldn't reorder a local update; publishing it as is").size(),
            1u);
}

TEST_F(LocalUpdates, AFailedWriteIsStillPushedAndRetained) {
  LogCapture::instance();
  auto sub = LocalUpdatePublisher::subscribe(record->doc, "chat-failing", record, store);
  RawDb db(dir / "docs.sqlite3");
  // Every insert into the outbox now aborts, while reads keep working.
  db.exec("CREATE TRIGGER broken BEFORE INSERT ON chat_outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  append(record->doc, "one");
  append(record->doc, "two");
  // The flush succeeds although both writes failed: failures reach the host through
  // retain_failed_batch instead.
  ASSERT_TRUE(store->flush_outbox());
  EXPECT_TRUE(record->storage_failed);
  // Equal batches mean equal ids too, so a batch stored later keeps the id it was pushed under.
  EXPECT_EQ(record->retained, record->pushed);
  EXPECT_EQ(record->retained.size(), 2u);
  EXPECT_EQ(LogCapture::instance().lines_with("chat2: durable outbox write failed").size(), 2u);
  EXPECT_EQ(LogCapture::instance().lines_with("chat=chat-failing").size(), 2u);
}

// A change kept before its commit: stored after the batches whose write
// failed, in one transaction with them, then sent on once committed, and
// queued no second time; one that cannot be stored is never made.
TEST_F(LocalUpdates, AKeptChangeIsStoredWithTheFailedOnesBeforeItIsMadeOrNeverMade) {
  LogCapture::instance();
  auto publisher = LocalUpdatePublisher::create(record->doc, "chat", record, store);
  auto sub = publisher->listen(record->doc);
  const crdt::Document::UpdateKeeper keep = [&](std::span<const std::uint8_t> u) { return publisher->keep(u); };
  RawDb db(dir / "docs.sqlite3");
  db.exec("CREATE TRIGGER broken BEFORE INSERT ON chat_outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  append(record->doc, "one");
  ASSERT_TRUE(store->flush_outbox());
  ASSERT_EQ(record->retained.size(), 1u);

  ASSERT_TRUE(record->doc.text_append(text_root, " refused"));
  auto refused = record->doc.commit_kept(keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Store);
  // The refused text is gone from the document as well, not left pending for the next commit.
  EXPECT_EQ(text_of(record->doc), "one");
  EXPECT_EQ(raw.size(), 1u);
  EXPECT_EQ(record->pushed.size(), 1u);
  // Still just "one": the refused change is not retained, and the failed attempt neither loses nor
  // doubles the earlier batch.
  EXPECT_EQ(record->retained.size(), 1u);
  EXPECT_TRUE(ok(store->load_outbox("chat")).empty());

  db.exec("DROP TRIGGER broken");
  ASSERT_TRUE(record->doc.text_append(text_root, " two"));
  ASSERT_TRUE(record->doc.commit_kept(keep));
  ASSERT_TRUE(store->flush_outbox());
  auto stored = ok(store->load_outbox("chat"));
  ASSERT_EQ(stored.size(), 2u);
  // The retained batch comes first, keeping the outbox in commit order.
  EXPECT_EQ(stored[0].bytes, raw[0]);
  EXPECT_EQ(stored[1].bytes, raw[1]);
  // Two rows, matching the pushes by id, show that the commit did not queue the kept change again.
  EXPECT_EQ(stored, record->pushed);
  EXPECT_TRUE(record->retained.empty());
  EXPECT_FALSE(record->storage_failed);
  EXPECT_EQ(publisher->last_queued(), stored[1].batch_id);
  crdt::Document replica(99);
  for (const auto& b : stored) ASSERT_TRUE(replica.import(b.bytes));
  EXPECT_EQ(text_of(replica), "one two");
}

TEST_F(LocalUpdates, WithoutAClientBatchesWaitInTheOutbox) {
  record->client_attached = false;
  auto sub = LocalUpdatePublisher::subscribe(record->doc, "chat", record, store);
  append(record->doc, "quiet");
  ASSERT_TRUE(store->flush_outbox());
  EXPECT_TRUE(record->pushed.empty());
  EXPECT_EQ(ok(store->load_outbox("chat")).size(), 1u);
}

TEST_F(LocalUpdates, AChangeAfterTheRecordClosedIsNeitherWrittenNorSent) {
  // A caller still holds the document after the record has gone.
  crdt::Document doc(0x55);
  record->elsewhere = &doc;
  auto sub = LocalUpdatePublisher::subscribe(doc, "chat", record, store);
  append(doc, "kept");
  // The subscription must not keep the record alive; if it did, "dropped" would be stored too and
  // the count below would be 2.
  record.reset();
  append(doc, "dropped");
  ASSERT_TRUE(store->flush_outbox());
  EXPECT_EQ(ok(store->pending_counts()).outbox, 1);
}

TEST_F(LocalUpdates, ThePublisherStartsAtTheDocumentsOwnCounter) {
  append(record->doc, "before");
  // Subscribed after "before" has taken counters 0..6, so the cursor has to start at 6. Starting
  // at 0, it would see a gap and store 0..11, which would not equal raw[1].
  auto sub = LocalUpdatePublisher::subscribe(record->doc, "chat", record, store);
  append(record->doc, "after");
  ASSERT_TRUE(store->flush_outbox());
  auto stored = ok(store->load_outbox("chat"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].bytes, raw[1]);
}

}  // namespace
}  // namespace tessarin::sync
