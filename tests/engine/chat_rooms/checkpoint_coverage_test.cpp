// Which flagged outbox batches a checkpoint retires: only those the
// snapshot holds whole.
#include <gtest/gtest.h>

#include "crdt/document.hpp"
#include "engine/chat_rooms/checkpoint_coverage.hpp"
#include "engine/support.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

// A document whose local updates are kept, one per commit.
struct Writer {
  explicit Writer(crdt::PeerId peer) : doc(peer) {
    sub = doc.subscribe_local_update([this](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  }
  // The update returned is that of this commit, as the subscription has to store it before commit
  // returns.
  std::vector<std::uint8_t> write(const std::string& text) {
    (void)doc.text_append(lines, text);
    doc.commit();
    return updates.back();
  }
  crdt::Document doc;
  crdt::ContainerId lines = crdt::Document::root("lines", crdt::ContainerType::text);
  std::vector<std::vector<std::uint8_t>> updates;
  crdt::Subscription sub;
};

TEST(CheckpointCoverage, ABatchIsCoveredOnlyWhenTheSnapshotIsEqualOrNewer) {
  Writer a(1);
  auto first = a.write("one");
  // Taken between the two writes, so it knows the first but not the second, while at_second knows
  // both.
  const auto at_first = a.doc.version();
  auto second = a.write("two");
  const auto at_second = a.doc.version();
  Writer b(2);
  (void)b.doc.import(a.doc.export_snapshot());
  auto concurrent = b.write("b's");  // b knows a's two, a does not know it
  auto snapshot = a.doc.export_snapshot();
  auto corrupt_snapshot = snapshot;
  // The damaged batch is a's own snapshot, which at_second would otherwise hold in full, so the
  // changed byte is the only reason to refuse it.
  corrupt_snapshot[corrupt_snapshot.size() / 2] ^= 0x5a;
  auto truncated = second;
  truncated.resize(truncated.size() / 2);

  struct Case {
    const char* name;
    // A reference, not a copy: at_first and at_second have to outlive the table.
    const crdt::VersionVector& snapshot;
    std::vector<std::uint8_t> batch;
    bool covered;
  };
  // The batch first is covered by a version that has gone on past it; concurrent is refused
  // because a never took in b's change.
  const Case cases[] = {
      {"equal", at_second, second, true},
      {"newer", at_second, first, true},
      {"older", at_first, second, false},
      {"concurrent", at_second, concurrent, false},
      {"corrupt checksum", at_second, corrupt_snapshot, false},
      {"truncated", at_second, truncated, false},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_covered(c.snapshot, c.batch), c.covered) << c.name;
}

TEST(CheckpointCoverage, PreparedCheckpointListsTheFlaggedBatchesItHolds) {
  engine::testing::TempDir dir;
  auto store = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(store);
  auto doc = doc::ChatDoc::init_meta("c");
  ASSERT_TRUE(doc);
  std::vector<std::vector<std::uint8_t>> updates;
  // Subscribed after init_meta, so updates holds only what is written from here on, which is the
  // appended message.
  auto sub = (*doc)->document().subscribe_local_update(
      [&](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  doc::SessionMessageEntry m;
  m.id = "m1";
  m.role = doc::MessageRole::User;
  m.parts.push_back(doc::MessagePart(doc::part::Text{"p1", "hello"}));
  ASSERT_TRUE((*doc)->append_message(m));
  ASSERT_FALSE(updates.empty());
  // A batch from another device the snapshot never saw.
  Writer other(99);
  auto foreign = other.write("elsewhere");
  ASSERT_TRUE((*store)->add_outbox_batch("c", "mine", updates.back()));
  ASSERT_TRUE((*store)->add_outbox_batch("c", "foreign", foreign));
  // The same bytes as mine, but never marked: the snapshot holds them, so only the missing mark
  // can keep this batch off the covered list.
  ASSERT_TRUE((*store)->add_outbox_batch("c", "unflagged", updates.back()));
  ASSERT_TRUE((*store)->mark_needs_checkpoint("c", "mine"));
  ASSERT_TRUE((*store)->mark_needs_checkpoint("c", "foreign"));

  auto prepared = prepare_checkpoint(**store, "c", **doc);
  ASSERT_TRUE(prepared);
  // Both conditions show here: foreign is marked but not held, unflagged is held but not marked.
  EXPECT_EQ(prepared->covered, std::vector<std::string>{"mine"});
  auto frontier = crdt::VersionVector::decode(prepared->frontier);
  ASSERT_TRUE(frontier);
  // Frontier and snapshot have to describe the same state; a frontier ahead of the snapshot would
  // claim changes that the snapshot lacks.
  EXPECT_EQ(*frontier, (*doc)->document().version());
  EXPECT_TRUE(doc::ChatDoc::load(prepared->snapshot));
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
