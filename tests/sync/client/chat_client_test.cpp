// The chat client's own operations: queueing local updates, the effect of
// every server frame on its state, counters, events and outbox, and the
// status snapshot.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "client_fixture.hpp"

namespace tessarin::sync {
namespace {

using namespace std::chrono_literals;

// Feeds single server frames to a chat client and compares what changed: its state, the sink's
// records, the counters, the log and the events. `frame` encodes a header and payload and splits
// them again, so the client gets a frame in its decoded form; the header must be one that
// `split_frame` accepts. `apply_server_frame` answers false when the session must not go on. Tests
// call `drain_events` before a step whose events they compare, because earlier steps leave theirs
// queued. Table tests that need an untouched client per case call `SetUp` again with a new sink.
ChatFrame frame(std::uint8_t kind, std::string_view header, std::string payload = {}) {
  return *split_frame(encode_frame(kind, header, payload));
}

struct ChatClientTest : testing::ClientFixture {
  // Returns a copy taken through `with_state`, so each call is a new snapshot and a kept one does
  // not follow later frames.
  ChatSyncState state() const {
    return client->with_state([](ChatSyncState& s) { return s; });
  }
  // Places the cursor without a row or an ack, so no `cursor_witness` is recorded for it and no
  // event is sent.
  void set_cursor(std::uint64_t c) {
    client->with_state([c](ChatSyncState& s) { s.cursor = c; });
  }
  std::vector<std::string> pending_ids() const {
    std::vector<std::string> out;
    // The loop's range is a member of the temporary copy, which keeps the whole copy alive until
    // the loop ends.
    for (const auto& p : state().pending) out.push_back(p.batch_id);
    return out;
  }
  // Matches any part of a captured line, so a test need not know the prefix or the fields around
  // the message.
  bool log_has(std::string_view text) const {
    for (const auto& line : test::LogCapture::instance().lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ChatClientTest, PushUpdateWritesTheOutboxQueuesOnceAndNudges) {
  client->push_update("b1", "first");
  // Taking the first nudge empties the signal, so the next successful take can only come from the
  // duplicate push.
  ASSERT_TRUE(inbox->outbox.try_take());
  client->push_update("b1", "second copy");
  EXPECT_TRUE(inbox->outbox.try_take()) << "a duplicate still nudges";
  ASSERT_EQ(state().pending.size(), 1u);
  // The batch id alone decides what a duplicate is: the second call brought other bytes, and the
  // first ones stay.
  EXPECT_EQ(state().pending[0].bytes, "first");
  EXPECT_TRUE(state().pending[0].persisted);
  EXPECT_EQ(sink->outbox.size(), 1u);

  sink->fail_persist = true;
  client->push_update("b2", "kept in memory");
  ASSERT_EQ(state().pending.size(), 2u);
  EXPECT_FALSE(state().pending[1].persisted) << "a failed outbox write still queues the batch";
  EXPECT_TRUE(log_has("chat2: outbox write failed; retaining batch for retry"));

  // The late persist happens before its first push.
  sink->fail_persist = false;
  // Asking for the entry retries the outbox write that failed before, which is why the sink's
  // outbox grows from 1 to 2 here and not at `push_update`.
  EXPECT_TRUE(client->with_pending_entry("b2"));
  EXPECT_TRUE(state().pending[1].persisted);
  EXPECT_EQ(sink->outbox.size(), 2u);
}

TEST_F(ChatClientTest, TheRowCapIsInclusive) {
  client->push_update("at-cap", std::string(max_row_bytes, 'x'));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"at-cap"});
  EXPECT_EQ(client->counters().rejected.load(), 0u);
  drain_events();
  // One byte over the cap is refused before queueing. The batch is still marked in the sink,
  // counted and announced, so the refusal does not pass silently.
  client->push_update("over", std::string(max_row_bytes + 1, 'x'));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"at-cap"});
  EXPECT_EQ(client->counters().rejected.load(), 1u);
  EXPECT_EQ(sink->marked, std::vector<std::string>{"over"});
  EXPECT_EQ(drain_events(), std::vector<std::uint8_t>{chat_event::batch_rejected});
}

TEST_F(ChatClientTest, AcksRetireTheBatchAndMoveTheCursorUnlessTheyJump) {
  client->push_update("a", "1");
  client->push_update("b", "2");
  set_cursor(4);
  struct Case {
    const char* header;
    std::uint64_t cursor;
    bool gap;
    std::vector<std::string> pending;
  };
  // The cursor starts at 4. Sequence 5 is the next one and moves it; 6 moves it too, although its
  // batch is not queued. Sequence 8 skips 7, so the cursor holds at 6 and the gap is flagged, but
  // batch b is retired all the same because the room has it.
  const Case cases[] = {
      {R"({"batchId":"a","seq":5})", 5, false, {"b"}},
      {R"({"batchId":"absent","seq":6,"dup":true})", 6, false, {"b"}},
      {R"({"batchId":"b","seq":8})", 6, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    drain_events();
    EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::ack, c.header), false));
    EXPECT_EQ(state().cursor, c.cursor);
    EXPECT_EQ(state().gap, c.gap);
    EXPECT_EQ(pending_ids(), c.pending);
    // The sink is told the cursor, not the ack's own sequence: after the jump to 8 it still holds
    // 6.
    EXPECT_EQ(sink->acked, c.cursor);
    EXPECT_EQ(drain_events(), std::vector<std::uint8_t>{chat_event::rows_applied});
  }
  EXPECT_EQ(state().gap_count, 1u);
  EXPECT_TRUE(log_has("chat2: ack gap detected; holding cursor and requesting backfill"));
  // An ack without a `batchId` cannot be matched to a push, and the client answers false.
  EXPECT_FALSE(client->apply_server_frame(frame(frame_kind::ack, R"({"seq":1})"), false));
}

TEST_F(ChatClientTest, AFailedOutboxRemovalKeepsTheBatchAndHoldsFiveSeconds) {
  client->push_update("a", "1");
  sink->fail_remove = true;
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"a","seq":1})"), false));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a"});
  // The clock has not moved since the ack, so the hold can be compared exactly. The batch stays
  // queued while its outbox row could not be removed.
  EXPECT_EQ(state().hold_until, clock.now() + 5s);
  EXPECT_EQ(state().cursor, 1u) << "the ack still moves the cursor";
}

TEST_F(ChatClientTest, QuotaHoldsUntilTheQueueEmpties) {
  client->push_update("a", "1");
  client->push_update("b", "2");
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::error, R"({"code":"quota","message":"m"})"), false));
  EXPECT_TRUE(state().quota_hold);
  EXPECT_EQ(state().hold_until, clock.now() + 5s);
  clock.advance(1s);
  // The quota error set the hold to 5 s after the start. This ack comes at 1 s and pulls the end
  // back to the present, as it shows that the room takes pushes again; `quota_hold` itself stays
  // set until b is acknowledged too.
  client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"a","seq":1})"), false);
  EXPECT_TRUE(state().quota_hold);
  EXPECT_EQ(state().hold_until, clock.now()) << "a batch remains: the hold ends at once";
  client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"b","seq":2})"), false);
  EXPECT_FALSE(state().quota_hold);
  // The quota error counts as a rejection although neither batch was dropped for it.
  EXPECT_EQ(client->counters().rejected.load(), 1u);
}

TEST_F(ChatClientTest, ErrorFrames) {
  struct Case {
    const char* header;
    bool mark_fails;
    bool answer;
    std::vector<std::string> pending;
    std::vector<std::string> marked;
    std::vector<std::uint8_t> events;
  };
  // The codes `too_large`, `empty` and `bad_push` give up the named batch. An id that is not
  // queued is marked but sends no event, and an empty id touches nothing. If marking fails, the
  // batch stays queued and the answer is false. An unknown code or a header that is no object only
  // raises the counter.
  const Case cases[] = {
      {R"({"code":"too_large","batchId":"a"})", false, true, {"b"}, {"a"}, {chat_event::batch_rejected}},
      {R"({"code":"empty","batchId":"b"})", false, true, {"a"}, {"b"}, {chat_event::batch_rejected}},
      {R"({"code":"bad_push","batchId":"gone"})", false, true, {"a", "b"}, {"gone"}, {}},
      {R"({"code":"too_large","batchId":""})", false, true, {"a", "b"}, {}, {}},
      {R"({"code":"too_large","batchId":"a"})", true, false, {"a", "b"}, {}, {}},
      {R"({"code":"later","batchId":"a"})", false, true, {"a", "b"}, {}, {}},
      {R"([])", false, true, {"a", "b"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Builds a new client on the current `sink`, which is replaced at the end of each round;
    // queued batches and outbox rows of one case would otherwise count in the next.
    SetUp();
    client->push_update("a", "1");
    client->push_update("b", "2");
    sink->marked.clear();
    sink->fail_mark = c.mark_fails;
    drain_events();
    const auto rejected = client->counters().rejected.load();
    // Built from its parts instead of through `frame`, so the `[]` header reaches the client
    // whatever the frame codec makes of it.
    ChatFrame f{frame_kind::error, *json::parse(c.header), {}, {}};
    EXPECT_EQ(client->apply_server_frame(f, false), c.answer);
    EXPECT_EQ(client->counters().rejected.load(), rejected + 1);
    EXPECT_EQ(pending_ids(), c.pending);
    EXPECT_EQ(sink->marked, c.marked);
    EXPECT_EQ(drain_events(), c.events);
    EXPECT_EQ(sink->outbox.size(), 2u) << "the outbox row stays for the checkpoint";
    sink = std::make_shared<testing::RecordingSink>();
  }
}

TEST_F(ChatClientTest, RowsMoveTheCursorFlagGapsAndParkOnMissingHistory) {
  set_cursor(3);
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::row, R"({"seq":4,"device":"d","batchId":"x"})", "r4"), false));
  EXPECT_EQ(state().cursor, 4u);
  // A jump flags the gap and hands the row on with the old cursor.
  client->apply_server_frame(frame(frame_kind::row, R"({"seq":9})", "r9"), false);
  // Sequence 9 does not follow 4. Moving the cursor there would pass over 5 to 8, which still have
  // to be fetched.
  EXPECT_EQ(state().cursor, 4u);
  EXPECT_TRUE(state().gap);
  EXPECT_EQ(sink->rows.back().seq, 4u);
  // Rows during a backfill use the replay variant.
  client->with_state([](ChatSyncState& s) { s.backfill_rows = true; });
  // The call says the row is live, but `backfill_rows` overrides that and the sink sees a replay.
  // Row 5 follows 4, so the cursor moves even though the gap is still flagged.
  client->apply_server_frame(frame(frame_kind::row, R"({"seq":5})", "r5"), false);
  EXPECT_TRUE(sink->rows.back().replay);
  EXPECT_EQ(state().cursor, 5u);
  client->apply_server_frame(frame(frame_kind::rows_done, R"({"headSeq":9})"), false);
  EXPECT_FALSE(state().backfill_rows);
  // A refused row holds the cursor and asks for a checkpoint.
  sink->park_seqs = {6};
  client->apply_server_frame(frame(frame_kind::row, R"({"seq":6})", "r6"), true);
  // Row 6 is the next in order, so only the sink's refusal can keep the cursor at 5. The refresh
  // generation rises with it, which is the request for a checkpoint.
  EXPECT_EQ(state().cursor, 5u);
  EXPECT_TRUE(state().missing_history);
  EXPECT_EQ(state().missing_history_count, 1u);
  EXPECT_EQ(state().checkpoint_refresh_generation, 1u);
  EXPECT_TRUE(log_has("chat2: missing causal history; holding cursor and refreshing checkpoint"));
  // A row without `seq` has no place in the room's order, so the session cannot go on.
  EXPECT_FALSE(client->apply_server_frame(frame(frame_kind::row, R"({"device":"d"})"), false));
}

TEST_F(ChatClientTest, StateProbeAndUnknownFrames) {
  auto before = client->status();
  EXPECT_FALSE(before.state_known);
  EXPECT_EQ(before.head_seq, 0u);
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::probe_ok, R"({"headSeq":50})"), false));
  EXPECT_EQ(state().head_seq, 0u) << "a probe answer before any state frame changes nothing";
  // A `headSeq` of the wrong type is passed over without ending the session, and the state stays
  // unknown.
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::state, R"({"headSeq":"x"})"), false));
  EXPECT_FALSE(state().state_known);
  EXPECT_TRUE(client->apply_server_frame(
      frame(frame_kind::state, R"({"headSeq":9,"seqFloor":1,"checkpointSeq":4,"checkpointSize":70,"rowCount":5})"),
      false));
  client->apply_server_frame(frame(frame_kind::probe_ok, R"({"headSeq":12})"), false);
  // A probe answer only raises the head: after 12, the older answer 10 leaves it at 12.
  client->apply_server_frame(frame(frame_kind::probe_ok, R"({"headSeq":10})"), false);
  auto s = client->status();
  EXPECT_TRUE(s.state_known);
  EXPECT_EQ(s.head_seq, 12u);
  EXPECT_EQ(s.checkpoint_size, 70u);
  EXPECT_EQ(s.row_count, 5u);
  // A recorded checkpoint moves both the floor and the checkpoint sequence to 11 and sets the row
  // count to 0, without waiting for another state frame.
  client->record_checkpoint(11, 90);
  s = client->status();
  EXPECT_EQ(s.seq_floor, 11u);
  EXPECT_EQ(s.checkpoint_seq, 11u);
  EXPECT_EQ(s.row_count, 0u);

  drain_events();
  // A push is a frame the client does not expect from the server. It is logged and ignored, and
  // the true answer keeps the session open.
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::push, "{}"), false));
  EXPECT_TRUE(log_has("chat2: ignoring unknown frame type"));
  EXPECT_TRUE(client->apply_server_frame(frame(frame_kind::presence, "{}", "p"), false));
  EXPECT_EQ(drain_events(), std::vector<std::uint8_t>{chat_event::presence});
}

TEST_F(ChatClientTest, CaughtUpNeedsLiveNoGapNoRefreshAndTheTarget) {
  EXPECT_FALSE(client->is_caught_up());
  client->with_state([](ChatSyncState& s) { s.live = true; });
  EXPECT_TRUE(client->is_caught_up());
  // Raises the target above `caught_up_to`, so a live client stops counting as caught up until a
  // pull has reached it. Below, setting `caught_up_to` to 1 meets the target, and the gap alone
  // then keeps the answer false.
  client->raise_catch_up_target();
  EXPECT_TRUE(inbox->outbox.try_take()) << "the session's loop is woken to pull";
  EXPECT_FALSE(client->is_caught_up());
  client->with_state([](ChatSyncState& s) { s.caught_up_to = 1; s.gap = true; });
  EXPECT_FALSE(client->is_caught_up());
  client->with_state([](ChatSyncState& s) { s.gap = false; });
  EXPECT_TRUE(client->is_caught_up());
}

TEST_F(ChatClientTest, LegacyCursorRepairRunsOnceAndOnlyForUnverifiedCursors) {
  sink->verified = false;
  set_cursor(40);
  // The two cursors part here: the client's falls from 40 to 25, while the sink is told to store
  // 0.
  client->reconcile_legacy_cursor(25, 100);
  EXPECT_EQ(state().cursor, 25u);
  EXPECT_EQ(sink->cursors_set, std::vector<std::uint64_t>{0});
  set_cursor(40);
  client->reconcile_legacy_cursor(0, 0);
  EXPECT_EQ(state().cursor, 40u) << "once per client";
}

TEST(BackoffJitter, StaysWithinZeroAndTheDuration) {
  EXPECT_EQ(backoff_jitter(0ms), 0ms);
  // A random result can only be checked against its bounds, and both ends are allowed; many draws
  // make a value outside them likely to show.
  for (int i = 0; i < 200; ++i) {
    auto j = backoff_jitter(3ms);
    EXPECT_GE(j, 0ms);
    EXPECT_LE(j, 3ms);
  }
}

// The row or pushed batch the cursor moved to is remembered by its bytes;
// the same sequence coming back with other bytes means the room numbers
// anew and the frame ends the session, while the same bytes again change
// nothing.
TEST_F(ChatClientTest, TheRowUnderTheCursorIsRememberedAndAContradictionEndsTheSession) {
  struct Case {
    const char* name;
    bool pushed;          // the witness is an acknowledged push, else a row
    bool again_as_ack;    // the second sighting is an ack, else a row
    std::string bytes;    // the second sighting's bytes
    bool contradicts;
  };
  const Case cases[] = {
      {"row then same row", false, false, "r1", false},
      {"row then other row", false, false, "x1", true},
      {"row then ack of other bytes", false, true, "mine", true},
      {"ack then same row", true, false, "r1", false},
      {"ack then other row", true, false, "x1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink has to be replaced before `SetUp`, which hands it to the new client; the other way
    // round the client would keep writing to the old one.
    sink = std::make_shared<testing::RecordingSink>();
    SetUp();
    if (c.pushed) {
      client->push_update("b0", "r1");
      ASSERT_TRUE(client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"b0","seq":1})"), false));
    } else {
      ASSERT_TRUE(client->apply_server_frame(frame(frame_kind::row, R"({"seq":1})", "r1"), false));
    }
    ASSERT_EQ(state().cursor, 1u);
    ASSERT_TRUE(state().cursor_witness);
    EXPECT_EQ(state().cursor_witness->seq, 1u);
    bool goes_on = true;
    if (c.again_as_ack) {
      // An ack carries an id and a sequence but no bytes, so the client has to take them from the
      // queued batch. Without this push there would be nothing to compare with the witness.
      client->push_update("b1", c.bytes);
      goes_on = client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"b1","seq":1})"), false);
    } else {
      goes_on = client->apply_server_frame(frame(frame_kind::row, R"({"seq":1})", c.bytes), false);
    }
    EXPECT_EQ(goes_on, !c.contradicts);
    EXPECT_EQ(client->renumbered(), c.contradicts);
    EXPECT_EQ(state().cursor, 1u);
    // Later rows import without moving a cursor that counts in the old
    // numbering.
    ASSERT_EQ(client->apply_server_frame(frame(frame_kind::row, R"({"seq":2})", "r2"), false), !c.contradicts);
    EXPECT_EQ(state().cursor, c.contradicts ? 1u : 2u);
  }
}

// This device's acknowledged pushes are witnesses of their own, wherever
// the cursor stands: here the ack names sequence 5 while a gap holds the
// cursor at 1, so the cursor's witness could never tell that the room
// handed 5 out again.
TEST_F(ChatClientTest, OwnAcknowledgedPushesWitnessTheirSequenceWhereverTheCursorStands) {
  struct Case {
    const char* name;
    int later_own_acks;   // further own pushes acknowledged at 6, 7, ...
    bool again_as_ack;    // the second sighting of 5 is an ack, else a row
    std::string bytes;    // its bytes
    bool contradicts;
  };
  // The last two cases fix how many own pushes are remembered: eight. After seven later acks, 6 to
  // 12, sequence 5 is the oldest of eight and still contradicts other bytes; an eighth ack at 13
  // pushes it out, and the same row passes unnoticed.
  const Case cases[] = {
      {"row of the same bytes", 0, false, "mine", false},
      {"row of other bytes", 0, false, "x5", true},
      {"another push acknowledged under it", 0, true, "other push", true},
      {"the same push acknowledged again", 0, true, "mine", false},
      {"other bytes once eight later pushes were acknowledged", 8, false, "x5", false},
      {"other bytes after seven later pushes", 7, false, "x5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<testing::RecordingSink>();
    SetUp();
    ASSERT_TRUE(client->apply_server_frame(frame(frame_kind::row, R"({"seq":1})", "r1"), false));
    client->push_update("b5", "mine");
    ASSERT_TRUE(client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":"b5","seq":5})"), false));
    ASSERT_EQ(state().cursor, 1u) << "the gap holds the cursor";
    // The acks run on from 6 while the cursor stays at 1. For `i` = 0 the header is
    // {"batchId":"later-0","seq":6}.
    for (int i = 0; i < c.later_own_acks; ++i) {
      const auto id = "later-" + std::to_string(i);
      client->push_update(id, "later bytes " + std::to_string(i));
      const auto ack = R"({"batchId":")" + id + R"(","seq":)" + std::to_string(6 + i) + "}";
      ASSERT_TRUE(client->apply_server_frame(frame(frame_kind::ack, ack), false));
    }
    bool goes_on = true;
    if (c.again_as_ack) {
      // Equal bytes return under b5, as one push acknowledged twice; other bytes get an id of
      // their own, as two pushes given the same sequence 5.
      const std::string id = c.bytes == "mine" ? "b5" : "b5-other";
      client->push_update(id, c.bytes);
      goes_on = client->apply_server_frame(frame(frame_kind::ack, R"({"batchId":")" + id + R"(","seq":5})"), false);
    } else {
      goes_on = client->apply_server_frame(frame(frame_kind::row, R"({"seq":5})", c.bytes), false);
    }
    EXPECT_EQ(goes_on, !c.contradicts);
    EXPECT_EQ(client->renumbered(), c.contradicts);
  }
}

}  // namespace
}  // namespace tessarin::sync
