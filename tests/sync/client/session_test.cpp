// The chat room client's sessions on simulated time against the fake sync
// service: the catch-up (with a checkpoint while rows stream), pushes and
// acks, gap repair, probes, wake catch-up, a room that lost its state, and
// the resend of unacknowledged batches on every new session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "room_fixture.hpp"

namespace tessarin::sync {
namespace {

using namespace std::chrono_literals;

struct RoomSession : testing::RoomFixture {
  void SetUp() override { test::LogCapture::instance().clear(); }

  // Joins with the HTTP fallback, then, with the socket refused, pushes a
  // batch the fallback delivers and the room acknowledges.
  void push_over_the_fallback() {
    sink->unsynced = "everything-here";
    ASSERT_TRUE(join(options(true)));
    ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
    fake.refuse_dials(true);
    fake.drop_sockets(room);
    ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
    client().push_update("b1", "mine");
    ASSERT_TRUE(run_until([&] {
      clock.advance(100ms);
      return fake.rows(room).size() == 1 && state().pending.empty();
    })) << "the fallback pushed nothing";
  }
};

TEST_F(RoomSession, CatchesUpPushesAndStreamsLiveRows) {
  fake.add_row(room, "other", "r1");
  fake.add_row(room, "other", "r2");
  auto events = std::make_shared<std::vector<std::uint8_t>>();
  ASSERT_TRUE(join(options()));
  EXPECT_EQ(sink->row_bytes(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(sink->rows[0].replay) << "rows of the catch-up are replayed";
  EXPECT_EQ(pulls(), std::vector<std::string>{R"({"after":0,"excludeOwn":false})"});
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  EXPECT_TRUE(client().status().connected);
  EXPECT_EQ(client().status().cursor, 2u);

  client().push_update("b1", "mine");
  ASSERT_TRUE(run_until([&] { return state().pending.empty(); }));
  EXPECT_EQ(sink->removed, std::vector<std::string>{"b1"});
  EXPECT_EQ(state().cursor, 3u);
  EXPECT_EQ(sink->acked, 3u);
  ASSERT_EQ(fake.rows(room).size(), 3u);
  EXPECT_EQ(fake.rows(room)[2].device, "me");

  fake.add_row(room, "other", "r4");
  ASSERT_TRUE(run_until([&] { return sink->rows.size() == 3; }));
  EXPECT_EQ(sink->rows[2].bytes, "r4");
  EXPECT_FALSE(sink->rows[2].replay) << "live rows use the live variant";
  EXPECT_EQ(state().cursor, 4u);
  // The dial address carried the encoded credentials.
  ASSERT_EQ(fake.dial_targets().size(), 1u);
  EXPECT_EQ(fake.dial_targets()[0], "/chat2/c1/ws?token=tok%26en%231&device=me");
}

// Hundreds of rows come in bursts that are applied on the blocking pool
// while the next are read: every row once, in the room's order.
TEST_F(RoomSession, ALongCatchUpAppliesEveryRowOnceInOrder) {
  std::vector<std::string> bytes;
  for (int i = 1; i <= 1500; ++i) bytes.push_back(fmt::format("r{}", i));
  for (const auto& b : bytes) fake.add_row(room, "other", b);
  ASSERT_TRUE(join(options()));
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  EXPECT_EQ(sink->row_bytes(), bytes);
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_TRUE(std::all_of(sink->rows.begin(), sink->rows.end(), [](const auto& r) { return r.replay; }));
  }
  EXPECT_EQ(client().status().cursor, 1500u);
  fake.add_row(room, "other", "live");
  ASSERT_TRUE(run_until([&] { return sink->rows.size() == 1501; }));
  EXPECT_EQ(client().status().cursor, 1501u);
}

TEST_F(RoomSession, EveryNewSessionPushesUnackedBatchesOnceAndLaterPullsExcludeOwn) {
  ASSERT_TRUE(join(options()));
  fake.hold_acks(true);
  client().push_update("b1", "one");
  client().push_update("b2", "two");
  ASSERT_TRUE(run_until([&] { return received(frame_kind::push) == 2; }));
  client().probe_now();  // nudges collapse: no batch goes out twice in one session
  settle();
  EXPECT_EQ(received(frame_kind::push), 2u);

  fake.drop_sockets(room);
  ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
  clock.advance(250ms);
  ASSERT_TRUE(run_until([&] { return received(frame_kind::push) == 4; }));
  settle();
  EXPECT_EQ(received(frame_kind::push), 4u);
  std::vector<std::string> pushed;
  for (const auto& r : fake.received(room))
    if (r.kind == frame_kind::push) pushed.push_back(r.header);
  EXPECT_EQ(pushed[2], R"({"batchId":"b1"})") << "oldest first";
  EXPECT_EQ(pushed[3], R"({"batchId":"b2"})");
  ASSERT_EQ(pulls().size(), 2u);
  EXPECT_EQ(pulls()[0], R"({"after":0,"excludeOwn":false})");
  EXPECT_EQ(pulls()[1], R"({"after":0,"excludeOwn":true})") << "after one catch-up, own rows are left out";
  EXPECT_EQ(client().status().rejoins, 1u);
  EXPECT_EQ(client().status().disconnects, 1u);
  EXPECT_EQ(fake.rows(room).size(), 2u) << "the room stored each batch once";
}

TEST_F(RoomSession, ARoomBehindTheCursorIsTreatedAsFresh) {
  fake.add_row(room, "other", "r1");
  ASSERT_TRUE(join(options(false, 10)));
  EXPECT_EQ(sink->cursors_set, std::vector<std::uint64_t>{0});
  EXPECT_EQ(client().status().server_resets, 1u);
  EXPECT_EQ(pulls(), std::vector<std::string>{R"({"after":0,"excludeOwn":false})"});
  EXPECT_EQ(sink->row_bytes(), std::vector<std::string>{"r1"});
  EXPECT_EQ(log_count("chat2: server lost state (headSeq < cursor)"), 1u);
}

// A room that restarted without its last rows and has meanwhile numbered
// other rows up to the cursor again: only the row under the cursor tells.
// Unchanged, it keeps the session; with other bytes, the room is fresh
// and this device pushes its changes back.
struct RowUnderTheCursor : RoomSession {
  // Joins a room of two rows, then the room restarts while the client is
  // away: keeping its rows and adding r3, or forgetting r2 and counting
  // x2 and x3 in its place.
  void away_while_the_room_restarts(bool forget) {
    sink->unsynced = "everything-here";
    fake.add_row(room, "other", "r1");
    fake.add_row(room, "other", "r2");
    ASSERT_TRUE(join(options()));
    ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
    fake.refuse_dials(true);
    fake.drop_sockets(room);
    ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
    if (forget) {
      fake.lose_state(room, 1);
      fake.add_row(room, "other", "x2");
      fake.add_row(room, "other", "x3");
    } else {
      fake.add_row(room, "other", "r3");
    }
    fake.refuse_dials(false);
    clock.advance(250ms);
  }
};

TEST_F(RowUnderTheCursor, ComingBackUnchangedKeepsTheSession) {
  ASSERT_NO_FATAL_FAILURE(away_while_the_room_restarts(false));
  ASSERT_TRUE(run_until([&] { return client().is_caught_up() && state().cursor == 3; }));
  EXPECT_EQ(pulls().back(), R"({"after":1,"excludeOwn":false})") << "from one row before the cursor";
  EXPECT_EQ(sink->row_bytes(), (std::vector<std::string>{"r1", "r2", "r2", "r3"}));
  EXPECT_EQ(client().status().server_resets, 0u);
  EXPECT_TRUE(sink->exported.empty());
}

TEST_F(RowUnderTheCursor, ComingBackWithOtherBytesStartsAfreshAndPushesTheDocumentBack) {
  ASSERT_NO_FATAL_FAILURE(away_while_the_room_restarts(true));
  // The contradicting row ends that session; the next one starts fresh.
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().server_resets == 1 && client().is_caught_up() && state().cursor >= 3 &&
           state().pending.empty();
  }));
  const auto sent = pulls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({"after":1,"excludeOwn":false})");
  EXPECT_EQ(sent[2], R"({"after":0,"excludeOwn":true})") << "the fresh start pulls every row";
  EXPECT_EQ(sink->cursors_set, std::vector<std::uint64_t>{0});
  EXPECT_EQ(log_count("chat2: server lost state (rows numbered anew)"), 1u);
  const auto got = sink->row_bytes();
  EXPECT_NE(std::find(got.begin(), got.end(), "x2"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "x3"), got.end());
  // What this device held goes back to the room as one push.
  ASSERT_EQ(sink->exported.size(), 1u);
  const auto rows = fake.rows(room);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().bytes, "everything-here");
  EXPECT_TRUE(rows.back().batch_id.starts_with("restore-")) << rows.back().batch_id;
  EXPECT_TRUE(sink->outbox.empty()) << "the restore batch was acknowledged";
}

// A room that lost everything gets the devices' changes back from each:
// the session that finds the head below its cursor pushes everything the
// document holds (a seed checkpoint may replace the room's at any time).
TEST_F(RoomSession, ARoomBehindTheCursorGetsTheDocumentsChangesPushedBack) {
  sink->unsynced = "all-of-it";
  fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 1, "1", "frontier-bytes"});
  fake.add_row(room, "other", "r1");
  sink->covers = true;
  ASSERT_TRUE(join(options(false, 10)));
  EXPECT_EQ(sink->exported, std::vector<std::string>{""});
  ASSERT_TRUE(run_until([&] { return state().pending.empty() && fake.rows(room).size() == 2; }));
  EXPECT_EQ(fake.rows(room)[1].bytes, "all-of-it");
  // The room's checkpoint may stand for a numbering it lost: every row it
  // holds comes again, though the document covers the checkpoint.
  EXPECT_EQ(pulls(), std::vector<std::string>{R"({"after":0,"excludeOwn":false})"});
}

// A checkpoint past the room's head was posted against a numbering the
// room lost (by a device that had not noticed yet). Its changes import,
// but resuming at its sequence would skip the rows the room holds now.
struct CheckpointPastTheHead : RoomSession {
  void join_and_catch_up(bool covers) {
    sink->covers = covers;
    fake.add_row(room, "other", "r1");
    fake.add_row(room, "other", "r2");
    fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 5, "5", "frontier"});
    ASSERT_TRUE(join(options()));
    ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
    EXPECT_EQ(sink->row_bytes(), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(state().cursor, 2u);
    EXPECT_EQ(client().status().server_resets, 0u);
    EXPECT_EQ(log_count("chat2: the room's checkpoint stands past its head"), 1u);
  }
};

TEST_F(CheckpointPastTheHead, IsImportedWhenTheDocumentLacksItButNeverResumedFrom) {
  ASSERT_NO_FATAL_FAILURE(join_and_catch_up(false));
  EXPECT_EQ(sink->checkpoints, std::vector<std::string>{"CHECKPOINT"});
}

TEST_F(CheckpointPastTheHead, IsNotSkippedToWhenTheDocumentCoversIt) {
  ASSERT_NO_FATAL_FAILURE(join_and_catch_up(true));
  EXPECT_TRUE(sink->checkpoints.empty());
}

// A parked row holds the cursor at 1 while this device's push is
// acknowledged as 3; the room then restarts without rows 2 and 3 and
// numbers one other row. Its head stands past the cursor and the row under
// the cursor comes back unchanged: only the acknowledged push tells.
TEST_F(RoomSession, AHeadBelowAnAcknowledgedPushIsAResetThoughTheCursorStandsLower) {
  sink->unsynced = "everything-here";
  fake.add_row(room, "other", "r1");
  ASSERT_TRUE(join(options()));
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  sink->park_seqs = {2};
  fake.add_row(room, "other", "r2");
  client().push_update("b1", "mine");
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return fake.rows(room).size() == 3 && state().pending.empty();
  }));
  ASSERT_EQ(state().cursor, 1u);
  fake.refuse_dials(true);
  fake.drop_sockets(room);
  ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
  fake.lose_state(room, 1);
  fake.add_row(room, "other", "x2");
  sink->park_seqs.clear();
  fake.refuse_dials(false);
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().server_resets == 1 && client().is_caught_up() && state().pending.empty();
  }));
  EXPECT_EQ(log_count("chat2: server lost state (headSeq < cursor)"), 1u);
  const auto rows = fake.rows(room);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().bytes, "everything-here") << "the document went back to the room";
}

// While the socket is refused the HTTP fallback moves rows; a pull answer
// whose head stands below a push it had acknowledged shows the room lost
// it, and the next session starts afresh and pushes the document back.
TEST_F(RoomSession, TheHttpFallbackNoticesAHeadBelowAnAcknowledgedPush) {
  ASSERT_NO_FATAL_FAILURE(push_over_the_fallback());
  fake.lose_state(room, 0);
  ASSERT_TRUE(run_until([&] {
    clock.advance(100ms);
    return client().renumbered();
  }));
  fake.refuse_dials(false);
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().server_resets == 1 && client().is_caught_up() && state().pending.empty();
  }));
  ASSERT_FALSE(fake.rows(room).empty());
  EXPECT_EQ(fake.rows(room).back().bytes, "everything-here");
}

// A pull the HTTP fallback asked after the room lost a push of this device
// is answered only once the next session has started afresh and pushed
// the document back: the loss it shows was that session's to take in, and
// the room is not taken as fresh a second time.
TEST_F(RoomSession, AFallbackPullAnsweredAfterAFreshStartShowsNoSecondLoss) {
  ASSERT_NO_FATAL_FAILURE(push_over_the_fallback());
  // Every answer held was made after the loss.
  fake.lose_state(room, 0);
  fake.hold_pulls(true);
  ASSERT_TRUE(run_until([&] {
    clock.advance(100ms);
    return fake.held_pulls() == 1;
  })) << "the fallback asked for no rows";
  fake.refuse_dials(false);
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().server_resets == 1 && client().is_caught_up() && state().pending.empty() &&
           fake.rows(room).size() == 1;
  }));
  ASSERT_EQ(fake.rows(room).back().bytes, "everything-here");
  // A pull answered before the hold may have noticed the loss already.
  const auto noticed = log_count("chat2: the room's head fell below an acknowledged push");
  fake.hold_pulls(false);
  ASSERT_TRUE(run_until([&] { return !client().http_fallback_running(); }));
  EXPECT_FALSE(client().renumbered());
  EXPECT_EQ(log_count("chat2: the room's head fell below an acknowledged push"), noticed);
  // The next session finds the room as this device left it.
  const auto rejoins = client().status().rejoins;
  fake.drop_sockets(room);
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().rejoins > rejoins && client().is_caught_up();
  }));
  EXPECT_EQ(client().status().server_resets, 1u);
  EXPECT_EQ(fake.rows(room).size(), 1u) << "the document went back once";
}

// A parked row's repair is a new session, which waits for the acks of the
// pushes sent on this one, but only until a probe sent after them is
// answered: a room that never acknowledges a push does not hold it.
TEST_F(RoomSession, AParkedRowsRepairWaitsForPendingAcksOnlyUntilAProbeIsAnswered) {
  ASSERT_TRUE(join(options()));
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  fake.hold_acks(true);
  client().push_update("b1", "mine");
  ASSERT_TRUE(run_until([&] { return received(frame_kind::push) == 1; }));
  sink->park_seqs = {2};
  fake.add_row(room, "other", "r2");
  ASSERT_TRUE(run_until([&] { return received(frame_kind::probe) == 1; }));
  // The probe's answer ends the session (well before its 10 s deadline);
  // the next dial follows the back-off.
  const auto probed_at = clock.now();
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return fake.dial_targets().size() == 2;
  })) << "the repair waits for an ack never sent";
  EXPECT_LT(clock.now() - probed_at, 2s);
}

// Rows the document still holds back after a repair round (the room
// answered every pull, its checkpoint was taken) lack history the room
// does not hold in the cursor's numbering: the client starts afresh once.
// The same rows still parked after that are the room's loss, not a reset.
TEST_F(RoomSession, RowsStillParkedAfterARepairRoundAreTakenAsAResetOnce) {
  sink->unsynced = "everything-here";
  fake.add_row(room, "other", "r1");
  fake.add_row(room, "other", "r2");
  sink->park_seqs = {2};
  sink->parked = 42;
  ASSERT_TRUE(join(options()));
  ASSERT_TRUE(run_until([&] {
    clock.advance(10ms);
    return client().status().server_resets == 1 && state().pending.empty();
  }));
  EXPECT_EQ(log_count("chat2: rows still parked after a repair round"), 1u);
  EXPECT_EQ(log_count("chat2: server lost state (rows numbered anew)"), 1u);
  EXPECT_EQ(fake.rows(room).back().bytes, "everything-here");
  // Many repair rounds later, still one reset.
  const auto dials = fake.dial_targets().size();
  ASSERT_TRUE(run_until([&] {
    clock.advance(50ms);
    return fake.dial_targets().size() >= dials + 3;
  }));
  EXPECT_EQ(client().status().server_resets, 1u);
  EXPECT_EQ(log_count("chat2: rows still parked after a repair round"), 1u);
}

TEST_F(RoomSession, TheCheckpointIsFetchedWhileRowsStreamAndTheRowsFollowIt) {
  for (int i = 1; i <= 4; ++i) fake.add_row(room, "other", "r" + std::to_string(i));
  fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 2, "2", "frontier"});
  ASSERT_TRUE(join(options()));
  EXPECT_EQ(sink->checkpoints, std::vector<std::string>{"CHECKPOINT"});
  EXPECT_EQ(sink->row_bytes(), (std::vector<std::string>{"r3", "r4"}));
  EXPECT_EQ(pulls(), std::vector<std::string>{R"({"after":2,"excludeOwn":false})"});
  EXPECT_EQ(state().cursor, 4u);
  EXPECT_EQ(log_count("chat2: fetching checkpoint (rows streaming in parallel)"), 1u);
}

// The checkpoint imports on the blocking pool while the session goes on
// reading the room: rows that come meanwhile wait for it and follow it.
TEST_F(RoomSession, RowsArrivingWhileTheCheckpointImportsFollowIt) {
  fake.add_row(room, "other", "r1");
  fake.add_row(room, "other", "r2");
  fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 2, "2", "frontier"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> importing = false;
  sink->before_checkpoint = [&] {
    importing = true;
    released.wait();
  };
  start_join(options());
  ASSERT_TRUE(run_until([&] { return importing.load(); }));
  fake.add_row(room, "other", "r3");
  fake.add_row(room, "other", "r4");
  settle();
  EXPECT_TRUE(sink->row_bytes().empty()) << "no row goes in before the checkpoint it follows";
  release.set_value();
  ASSERT_TRUE(run_until([&] { return join_result.has_value(); }));
  ASSERT_TRUE(*join_result) << join_result->error().message();
  joined.emplace(std::move(**join_result));
  ASSERT_TRUE(run_until([&] { return sink->row_bytes().size() == 2; }));
  EXPECT_EQ(sink->checkpoints, std::vector<std::string>{"CHECKPOINT"});
  EXPECT_EQ(sink->row_bytes(), (std::vector<std::string>{"r3", "r4"}));
  EXPECT_EQ(state().cursor, 4u);
}

// A stop that comes while the checkpoint imports ends the session once the
// import is in, never with the import still running.
TEST_F(RoomSession, AStopDuringTheCheckpointImportWaitsForIt) {
  fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 0, "0", "frontier"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> imports = 0;
  sink->before_checkpoint = [&] {
    if (++imports == 2) released.wait();
  };
  ASSERT_TRUE(join(options()));
  fake.drop_sockets(room);
  ASSERT_TRUE(run_until([&] {
    clock.advance(50ms);
    return imports.load() == 2;
  }));
  auto closing = start([&]() -> rt::Awaitable<void> { co_await joined->close(); });
  settle();
  EXPECT_FALSE(closing.is_finished());
  release.set_value();
  ASSERT_TRUE(run_until([&] { return closing.is_finished(); }));
  EXPECT_EQ(sink->checkpoints.size(), 2u);
  joined.reset();
}

TEST_F(RoomSession, ACoveredCheckpointIsNotFetched) {
  for (int i = 1; i <= 3; ++i) fake.add_row(room, "other", "r" + std::to_string(i));
  fake.set_checkpoint(room, test::FakeSync::Checkpoint{"CHECKPOINT", 2, "2", "frontier"});
  sink->covers = true;
  ASSERT_TRUE(join(options()));
  EXPECT_TRUE(sink->checkpoints.empty());
  EXPECT_EQ(pulls(), std::vector<std::string>{R"({"after":2,"excludeOwn":false})"});
  EXPECT_EQ(sink->row_bytes(), std::vector<std::string>{"r3"});
}

TEST_F(RoomSession, ThreeGapsAreRepairedByPullsAndTheFourthRedials) {
  ASSERT_TRUE(join(options()));
  for (int gap = 1; gap <= 3; ++gap) {
    SCOPED_TRACE(gap);
    const auto head = fake.head(room);
    fake.skip_row_once(room, head + 1);
    fake.add_row(room, "other", "skipped");
    fake.add_row(room, "other", "after");
    ASSERT_TRUE(run_until([&] { return state().cursor == head + 2 && !state().backfill_pending; }));
    EXPECT_EQ(log_count("chat2: backfilling over a row gap"), static_cast<std::size_t>(gap));
  }
  EXPECT_EQ(fake.dial_targets().size(), 1u);
  const auto head = fake.head(room);
  fake.skip_row_once(room, head + 1);
  fake.add_row(room, "other", "skipped");
  fake.add_row(room, "other", "after");
  ASSERT_TRUE(run_until([&] { return log_count("chat2: gap repairs exhausted; redialing for a full catch-up") == 1; }));
  ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
  clock.advance(250ms);
  ASSERT_TRUE(run_until([&] { return client().status().connected && state().cursor == head + 2; }));
  EXPECT_EQ(fake.dial_targets().size(), 2u);
}

TEST_F(RoomSession, AnUnansweredProbeRedialsAfterTenSeconds) {
  ASSERT_TRUE(join(options()));
  fake.stall(true);
  client().probe_now();
  ASSERT_TRUE(run_until([&] { return received(frame_kind::probe) == 1; }));
  client().probe_now();  // a second probe keeps the first deadline
  ASSERT_TRUE(run_until([&] { return received(frame_kind::probe) == 2; }));
  clock.advance(9999ms);
  settle();
  EXPECT_TRUE(client().status().connected);
  clock.advance(1ms);
  ASSERT_TRUE(run_until([&] { return !client().status().connected; }));
  EXPECT_EQ(log_count("chat2: probe unanswered past deadline; redialing"), 1u);
}

TEST_F(RoomSession, AnAnsweredProbeKeepsTheSession) {
  ASSERT_TRUE(join(options()));
  fake.add_row(room, "other", "quiet");  // rows the client hears raise the head
  client().probe_now();
  ASSERT_TRUE(run_until([&] { return received(frame_kind::probe) == 1; }));
  settle();
  clock.advance(11s);
  settle();
  EXPECT_TRUE(client().status().connected);
  EXPECT_EQ(client().status().head_seq, 1u);
}

TEST_F(RoomSession, AWakeJobCatchesUpWithAPull) {
  ASSERT_TRUE(join(options()));
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  client().raise_catch_up_target();
  EXPECT_FALSE(client().is_caught_up());
  ASSERT_TRUE(run_until([&] { return client().is_caught_up(); }));
  ASSERT_EQ(pulls().size(), 2u);
  EXPECT_EQ(pulls()[1], R"({"after":0,"excludeOwn":false})");
  EXPECT_EQ(state().caught_up_to, 1u);
}

TEST_F(RoomSession, QuotaHoldsTheQueueUntilTheRetransmitTimer) {
  ASSERT_TRUE(join(options()));
  fake.send_frame(room, encode_frame(frame_kind::error, R"({"code":"quota","message":"slow"})"));
  ASSERT_TRUE(run_until([&] { return state().quota_hold; }));
  client().push_update("b1", "held");
  settle();
  EXPECT_EQ(received(frame_kind::push), 0u) << "an outbox nudge while replay is held pushes nothing";
  clock.advance(5s);
  ASSERT_TRUE(run_until([&] { return received(frame_kind::push) == 1; }));
  ASSERT_TRUE(run_until([&] { return !state().quota_hold; })) << "its ack emptied the queue";
  EXPECT_TRUE(client().status().connected);
}

}  // namespace
}  // namespace tessarin::sync
