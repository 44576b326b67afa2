// The chat document sink's edges: what a row, a checkpoint and a frontier
// do to the chat's document and cursor, and what the outbox replays.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "engine/chat_rooms/chat_doc_sink.hpp"
#include "engine/support.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

// Runs the sink against a real store in a temporary folder and feeds it the updates and snapshots
// of a second document. The fixture keeps its own pointers to the chat's document, open record and
// cursor, so effects are read there directly: the text, the cursor's value, revision and verified
// mark, and the origin of each document event. The cursor starts at 5, so a refused or parked
// import must leave it at 5. A test evicts the chat by dropping the fixture's pointers; the sink
// by itself does not keep it open.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Another device's document, whose commits give the rows.
struct Remote {
  Remote() : doc(7) {
    sub = doc.subscribe_local_update([this](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  }
  // Returns the bytes of this one commit: the subscription has to have run by the time commit
  // returns, or back() would hand out the write before it.
  std::string write(const std::string& text) {
    (void)doc.text_append(lines, text);
    doc.commit();
    return as_text(updates.back());
  }
  crdt::Document doc;
  crdt::ContainerId lines = crdt::Document::root("lines", crdt::ContainerType::text);
  std::vector<std::vector<std::uint8_t>> updates;
  // Declared last and so destroyed first: its callback writes into updates through this, which
  // also means that a Remote must stay where it was built.
  crdt::Subscription sub;
};

struct SinkTest : ::testing::Test {
  engine::testing::TempDir dir;
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  std::shared_ptr<doc::ChatDoc> doc = *doc::ChatDoc::init_meta("c");
  std::shared_ptr<dochost::OpenChat> entry = std::make_shared<dochost::OpenChat>("c", doc, 2, 0, 0);
  std::shared_ptr<sync::SyncCursor> cursor = std::make_shared<sync::SyncCursor>(5, true);
  std::shared_ptr<OutboxRetirer> retirer = std::make_shared<OutboxRetirer>(store);
  ChatDocSink sink{"c", entry, store, cursor, retirer};
  Remote remote;
  std::vector<std::string> origins;
  crdt::Subscription events = doc->document().subscribe([this](const crdt::DocEvent& e) { origins.push_back(e.origin); });

  std::string text() {
    return doc->document().text(crdt::Document::root("lines", crdt::ContainerType::text)).value_or("");
  }
};

TEST_F(SinkTest, RowsMoveTheCursorOnlyWhenTheyImportWhole) {
  auto first = remote.write("one ");
  auto second = remote.write("two ");
  auto third = remote.write("three");
  const auto rev = cursor->revision();

  // A row whose history is missing is parked: the cursor stays.
  EXPECT_TRUE(sink.apply_row(second, 7));
  EXPECT_EQ(cursor->value(), 5u);
  EXPECT_EQ(cursor->revision(), rev);

  // A row that does not import at all is held the same way, so the client
  // takes the room's checkpoint instead of skipping it for good.
  EXPECT_TRUE(sink.apply_row("\xc7\x21garbage", 8));
  EXPECT_EQ(cursor->value(), 5u);

  // The missing row brings the parked one with it.
  EXPECT_FALSE(sink.apply_replay_row(first, 6));
  // The cursor takes 6, the number of the row just applied, and not the 7 of the parked row that
  // came in with it.
  EXPECT_EQ(cursor->value(), 6u);
  EXPECT_EQ(text(), "one two ");
  EXPECT_FALSE(sink.apply_row(third, 9));
  EXPECT_EQ(cursor->value(), 9u);
  EXPECT_EQ(text(), "one two three");
  EXPECT_FALSE(cursor->take_verified()) << "row imports send plain notices";
  ASSERT_GE(origins.size(), 2u);
  // The first event comes from the replayed row, so neither the parked row nor the garbage had
  // changed the document before it.
  EXPECT_EQ(origins.front(), replay_origin);
  EXPECT_EQ(origins.back(), "");
}

TEST_F(SinkTest, AReplayRowWithoutTheOpenRecordCommitsAsLive) {
  entry.reset();
  EXPECT_FALSE(sink.apply_replay_row(remote.write("x"), 6));
  ASSERT_FALSE(origins.empty());
  EXPECT_EQ(origins.back(), "");
}

TEST_F(SinkTest, AnEvictedChatTakesNothing) {
  auto row = remote.write("late");
  entry.reset();
  // The fixture's holds on the document have to go as well: with only the open record dropped, the
  // row would still be imported, as in the test above.
  events = {};
  doc.reset();
  // False is also the answer for an evicted chat, so it does not prove an import; the unmoved
  // cursor is what tells the two apart.
  EXPECT_FALSE(sink.apply_row(row, 6));
  EXPECT_EQ(cursor->value(), 5u);
  auto checkpoint = sink.apply_checkpoint(as_text(remote.doc.export_snapshot()), 10);
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message(), "doc evicted");
  // With no document to compare, the frontier counts as covered, even for bytes that were never
  // encoded from a version.
  EXPECT_TRUE(sink.covers_frontier("anything"));
}

TEST_F(SinkTest, CheckpointsImportWholeOrFail) {
  remote.write("base");
  // Both documents write as peer 7, so partial takes in remote's history first; its own text then
  // continues the numbering instead of reusing remote's numbers.
  Remote partial;
  (void)partial.doc.import(remote.doc.export_snapshot());
  auto dependent = partial.write(" more");  // needs remote's history
  auto missing = sink.apply_checkpoint(dependent, 40);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "checkpoint is missing causal dependencies");
  EXPECT_EQ(cursor->value(), 5u);
  auto garbage = sink.apply_checkpoint("\xc7\x74\x01\x02garbage", 40);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("checkpoint import: ")) << garbage.error().message();

  ASSERT_TRUE(sink.apply_checkpoint(as_text(remote.doc.export_snapshot()), 40));
  EXPECT_EQ(cursor->value(), 40u);
  EXPECT_TRUE(cursor->take_verified());
  // The snapshot holds only the word base. The rest comes from the refused dependent checkpoint,
  // whose change stayed parked in the document until its history arrived.
  EXPECT_EQ(text(), "base more");
}

// A checkpoint read as its download brings it imports as the whole blob
// does: the same refusals, a restart that drops what came before it, the
// cursor moved only by a whole checkpoint, nothing for an evicted chat.
TEST_F(SinkTest, AStreamedCheckpointImportsAsTheWholeBlobDoes) {
  remote.write("base");
  Remote partial;
  (void)partial.doc.import(remote.doc.export_snapshot());
  const auto dependent = partial.write(" more");
  const auto snapshot = as_text(remote.doc.export_snapshot());
  auto damaged = snapshot;
  damaged[damaged.size() / 2] ^= 1;
  auto take = [](sync::CheckpointIntake& intake, const std::string& bytes) {
    intake.expect(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += 7) intake.take(std::string_view(bytes).substr(at, 7));
  };
  auto streamed = [&](const std::string& bytes) {
    auto intake = sink.checkpoint_intake();
    take(*intake, bytes);
    return intake->apply(40);
  };

  auto missing = streamed(dependent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "checkpoint is missing causal dependencies");
  auto refused = streamed(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), sink.apply_checkpoint(damaged, 40).error().message());
  EXPECT_EQ(cursor->value(), 5u);

  auto intake = sink.checkpoint_intake();
  // Damaged and three bytes short, so bytes that survived the restart would spoil the good
  // snapshot that follows. The helper announces the size again after the restart.
  take(*intake, damaged.substr(0, damaged.size() - 3));
  intake->restart();
  take(*intake, snapshot);
  ASSERT_TRUE(intake->apply(40));
  EXPECT_EQ(cursor->value(), 40u);
  EXPECT_EQ(text(), "base more");

  events = {};
  entry.reset();
  doc.reset();
  // The sink still hands out an intake for an evicted chat, which streamed uses unchecked; the
  // refusal comes only from apply.
  auto evicted = streamed(snapshot);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message(), "doc evicted");
}

TEST_F(SinkTest, ALongCheckpointTextPackedBesideTheDownloadImportsWhole) {
  // A text long enough to be packed beside the download; a restart drops
  // the stream whose packing jobs still wait, and they then find nothing.
  std::mt19937 rng(17);
  std::string long_text(300'000, 'a');
  for (auto& c : long_text) c = static_cast<char>('a' + rng() % 26);
  remote.write(long_text);
  const auto snapshot = as_text(remote.doc.export_snapshot());
  std::vector<std::function<void()>> jobs;
  auto run_jobs = [&] {
    // exchange empties the queue before the first job runs, so a job that offloads another one
    // adds to the new list and not to the one being walked.
    for (auto& job : std::exchange(jobs, {})) job();
  };
  auto intake = sink.checkpoint_intake();
  intake->offload([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  intake->expect(snapshot.size());
  intake->take(std::string_view(snapshot).substr(0, snapshot.size() / 2));
  ASSERT_FALSE(jobs.empty()) << "packing started while the bytes came";
  intake->restart();
  run_jobs();
  intake->expect(snapshot.size());
  for (std::size_t at = 0; at < snapshot.size(); at += 20'000) {
    intake->take(std::string_view(snapshot).substr(at, 20'000));
    // Jobs run after the pieces at 0, 60,000, 120,000 and so on, every third one, so pieces also
    // arrive while work is waiting. apply may then meet jobs that have not run, and running those
    // afterwards must do no harm.
    if (at % 60'000 == 0) run_jobs();
  }
  ASSERT_TRUE(intake->apply(40));
  run_jobs();
  EXPECT_EQ(cursor->value(), 40u);
  EXPECT_EQ(text(), long_text);
}

TEST_F(SinkTest, FrontierChecks) {
  remote.write("r");
  // A copy taken before the remote row, so merged is local plus remote: ahead of the document now,
  // and equal to it once the row is in.
  auto local = doc->document().version();
  auto remote_version = remote.doc.version();
  auto encode = [](const crdt::VersionVector& v) { return as_text(v.encode()); };
  crdt::VersionVector merged = local;
  merged.merge(remote_version);
  struct Case {
    const char* name;
    std::string frontier;
    bool covered;
  };
  // A version that decodes but is empty counts as not covered, although every document would
  // contain it.
  const Case cases[] = {
      {"own version", encode(local), true},
      {"empty", encode(crdt::VersionVector{}), false},
      {"unreadable", "\xff\xff\xff", false},
      {"concurrent", encode(remote_version), false},
      {"ahead of us", encode(merged), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sink.covers_frontier(c.frontier), c.covered) << c.name;
  ASSERT_FALSE(sink.apply_row(as_text(remote.updates.back()), 6));
  EXPECT_TRUE(sink.covers_frontier(encode(merged))) << "once the rows are in";
}

TEST_F(SinkTest, CursorNotices) {
  const auto rev = cursor->revision();
  sink.set_cursor(5);
  EXPECT_EQ(cursor->revision(), rev) << "the same value sends nothing";
  sink.note_acked_seq(3);
  EXPECT_EQ(cursor->value(), 5u);
  EXPECT_EQ(cursor->revision(), rev + 1) << "a lower raise still counts";
  EXPECT_TRUE(cursor->take_verified());
  // set_cursor may lower the value, here from 5 to 0, where the acknowledged 3 left it at 5.
  sink.set_cursor(0);
  EXPECT_EQ(cursor->value(), 0u);
  EXPECT_EQ(cursor->revision(), rev + 2);
  EXPECT_TRUE(sink.cursor_verified());
}

TEST_F(SinkTest, OutboxReplayLeavesOutWhatOnlyACheckpointCarries) {
  const std::string fits(sync::max_row_bytes, 'a');
  const std::string too_big(sync::max_row_bytes + 1, 'b');
  ASSERT_TRUE(sink.persist_batch("b1", "first"));
  ASSERT_TRUE(sink.persist_batch("b1", "second"));
  ASSERT_TRUE(sink.persist_batch("fits", fits));
  ASSERT_TRUE(sink.persist_batch("big", too_big));
  ASSERT_TRUE(sink.persist_batch("rejected", "r"));
  ASSERT_TRUE(sink.mark_needs_checkpoint("rejected"));
  for (int round = 0; round < 2; ++round) {
    auto replay = sink.outbox_for_replay();
    ASSERT_TRUE(replay) << replay.error().message();
    ASSERT_EQ(replay->size(), 2u) << "round " << round;
    EXPECT_EQ((*replay)[0].batch_id, "b1");
    EXPECT_EQ((*replay)[0].bytes, "first") << "an id stored before keeps its bytes";
    EXPECT_EQ((*replay)[1].batch_id, "fits");
  }
  auto owed = store->load_outbox_for_checkpoint("c");
  ASSERT_TRUE(owed);
  // big is owed to a checkpoint although the test marked only rejected: at one byte over
  // max_row_bytes it cannot go as a row.
  ASSERT_EQ(owed->size(), 2u);
  EXPECT_EQ((*owed)[0].batch_id, "big");

  ASSERT_TRUE(sink.remove_batch("b1"));
  // The removal may still wait in the retirer; flush brings it to the store before the outbox is
  // read. Four ids were stored, so fits, big and rejected remain.
  retirer->flush();
  auto left = store->load_outbox("c");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 3u);
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
