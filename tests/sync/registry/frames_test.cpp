/*
 * Checks the text frames that a registry client sends and reads, the way a RegistryDoc picks its
 * hello cursor and moves its server sequence, and the window in which Presence counts a device as
 * recent. No socket or server takes part: frames are built as strings and read back with
 * read_client_frame or read_server_frame, and documents are brought into a state through their own
 * queue calls. Each test builds its own objects, so the tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "sync/registry/client.hpp"
#include "sync/registry/frames.hpp"
#include "sync/registry/presence.hpp"

namespace tessarin::sync::registry_room {
namespace {

using registry::RowOpKind;

// The strings are compared byte for byte, so a reordered key or a left-out null fails here even
// though the JSON would mean nearly the same.
TEST(RegistryFrames, ClientFramesKeepTheirKeyOrderAndANullCursor) {
  EXPECT_EQ(hello_frame(std::nullopt, "d1"), R"({"t":"hello","cursor":null,"device":"d1"})");
  // Cursor 0 must stay a number and not fold into null: hello_cursor gives 0 for a replica with
  // queued work and null for an untouched one.
  EXPECT_EQ(hello_frame(0, "d1"), R"({"t":"hello","cursor":0,"device":"d1"})");
  EXPECT_EQ(hello_frame(42, "d1"), R"({"t":"hello","cursor":42,"device":"d1"})");
  EXPECT_EQ(presence_frame(-5), R"({"t":"presence","at":-5})");
  EXPECT_EQ(probe_frame(), R"({"t":"probe"})");
  // The batch is marked in flight on purpose, so that the search for "inFlight" below would find
  // the field if it ever reached the frame.
  PendingBatch batch{.batch = "b-1", .ops = {RowOp{.kind = "chats", .id = "c1", .op = RowOpKind::Delete, .set = {},
                                                    .hlc = "h1", .clocks = {}}},
                     .in_flight = true};
  const auto push = push_frame(batch);
  EXPECT_TRUE(push.starts_with(R"({"t":"push","batch":"b-1","ops":[{"kind":"chats","id":"c1")")) << push;
  EXPECT_EQ(push.find("inFlight"), std::string::npos);
  auto read = read_client_frame(push);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->t, "push");
  // The prefix check above stops after the op's id; comparing the ops whole covers the remaining
  // fields through a write and a read.
  EXPECT_EQ(read->ops, batch.ops);
  auto hello = read_client_frame(hello_frame(std::nullopt, "d1"));
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->cursor);
  EXPECT_EQ(read_client_frame(hello_frame(0, "d1"))->cursor, std::optional<std::uint64_t>(0));
}

TEST(RegistryFrames, ServerFramesByTag) {
  struct Case {
    std::string text;
    // This is the index in the variant that read_server_frame returns, so reordering its
    // alternatives changes these numbers.
    std::size_t alternative;
  };
  const std::vector<Case> cases = {
      {R"({"t":"state","seq":3,"gcFloor":1,"full":true,"rows":[{"kind":"chats","id":"c1","seq":3}],"presence":{"d2":7}})", 0},
      {R"({"t":"rows","seq":4,"rows":[]})", 1},
      {R"({"t":"ack","batch":"b-1","applied":2,"seq":4})", 2},
      {R"({"t":"presence","device":"d2","at":9})", 3},
      {R"({"t":"probe-ok","seq":4})", 4},
      {R"({"t":"error","code":"bad","message":"no"})", 5},
  };
  for (const auto& c : cases) {
    auto frame = read_server_frame(c.text);
    ASSERT_TRUE(frame) << c.text << ": " << frame.error().message();
    EXPECT_EQ(frame->index(), c.alternative) << c.text;
  }
  auto state = read_server_frame(cases[0].text);
  const auto& s = std::get<server::State>(*state);
  EXPECT_EQ(s.seq, 3u);
  EXPECT_TRUE(s.full);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.presence.at("d2"), 7);
  // Refused in turn: empty text, an object without a tag, an unknown tag, a rows frame without its
  // fields, and a bare word that is not JSON.
  for (const auto* bad : {"", "{}", R"({"t":"nope"})", R"({"t":"rows"})", "pong"})
    EXPECT_FALSE(read_server_frame(bad)) << bad;
}

TEST(RegistryFrames, TheHelloCursorIsNullOnlyForAnUntouchedReplica) {
  registry::RegistryDoc fresh("d1", rt::system_clock());
  EXPECT_EQ(hello_cursor(fresh), std::nullopt);
  registry::RegistryDoc queued("d1", rt::system_clock());
  // One queued op is enough to turn the cursor from null to 0, although no sequence from the room
  // is known yet.
  queued.queue_row_op("chats", "c1", RowOpKind::Upsert, {{"title", json::Value("t")}});
  EXPECT_EQ(hello_cursor(queued), std::optional<std::uint64_t>(0));
  registry::RegistryDoc seeded("d1", rt::system_clock());
  (void)seeded.queue_reseed(9, false, 0, {});
  EXPECT_EQ(hello_cursor(seeded), std::optional<std::uint64_t>(9));
}

TEST(RegistryFrames, RoomRowsMoveTheSequenceOnlyOneStepAtATime) {
  registry::RegistryDoc doc("d1", rt::system_clock());
  (void)doc.queue_reseed(5, false, 0, {});
  struct Case {
    std::uint64_t seq;
    bool gap;
    std::uint64_t after;
  };
  // The cases run in order on one document that starts at 5. Sequences 5 and 3 are not ahead and
  // leave it at 5, and 6 is the next step and moves it. Then 9 skips 7 and 8, so the call returns
  // true for a gap and the sequence stays at 6.
  for (const Case c : {Case{5, false, 5}, Case{3, false, 5}, Case{6, false, 6}, Case{9, true, 6}}) {
    registry::RegistryRow row{.kind = "chats", .id = "c" + std::to_string(c.seq), .seq = c.seq};
    EXPECT_EQ(doc.store_room_rows(c.seq, {row}), c.gap) << c.seq;
    EXPECT_EQ(doc.server_seq(), c.after) << c.seq;
    EXPECT_TRUE(doc.row_exists("chats", row.id)) << "rows are stored even with a gap";
  }
}

TEST(RegistryFrames, AnAckedBatchLeavesItsRowsBehind) {
  registry::RegistryDoc doc("d1", rt::system_clock());
  doc.queue_row_op("chats", "c1", RowOpKind::Upsert, {{"title", json::Value("kept")}});
  ASSERT_EQ(doc.pending().size(), 1u);
  // The id is copied out, because retiring the batch removes the pending entry it comes from.
  const auto batch = doc.pending()[0].batch;
  doc.retire_acked_batch("not-pending");
  EXPECT_EQ(doc.pending().size(), 1u);
  doc.retire_acked_batch(batch);
  EXPECT_TRUE(doc.pending().empty());
  // No broadcast brought the row: it is still there once the batch is gone,
  // and would go back to a room that forgot it.
  auto row = doc.row_value("chats", "c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->fields.at("title"), json::Value("kept"));
}

TEST(RegistryPresence, RecentMeansHeardLessThanThirtySecondsAgo) {
  Presence presence;
  const rt::Instant now = rt::Instant{} + std::chrono::hours(1);
  // The limit is exclusive: 29.9 seconds ago counts, exactly 30 does not. A time one second ahead
  // of now gives a negative age and counts too.
  presence.record("fresh", 1, now - std::chrono::milliseconds(29'900));
  presence.record("stale", 2, now - std::chrono::seconds(30));
  presence.record("ahead", 3, now + std::chrono::seconds(1));
  const auto recent = presence.recent(now);
  // The result holds the number each device recorded, not the instant at which it was heard.
  EXPECT_EQ(recent, (std::map<std::string, std::int64_t>{{"ahead", 3}, {"fresh", 1}}));
  EXPECT_TRUE(Presence{}.recent(now).empty());
}

}  // namespace
}  // namespace tessarin::sync::registry_room
