// The replica's clock, the last-writer rule of a row operation, queueing into
// batches, the row view and the hand-over of batches to the sync side.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/registry/apply.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/signals.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::js;
using testing::ManualWall;
using testing::op;
using testing::stamp;

// Follows a local write through the replica, from its stamp to its hand-over. next_hlc gives out
// stamps whose byte order is their time order, and apply_row_op compares such stamps to decide
// whether one operation changes one row. Queued operations go into pending batches, and the row
// view lays those over the stored rows; a local-only replica applies them to its tables at once.
// take_unsent_batches marks batches as in flight and drop_batch removes them, and until then they
// count for readers. Tests plant rows with small stamps through store_row, while the default wall
// stands at 1,700,000,000,000 ms, so queued writes are newer than those rows.
TEST(RegistryClock, StampsIncreaseAndRollTheCounterIntoTheNextMillisecond) {
  ManualWall wall;
  wall.set(1'000);
  RegistryDoc doc("dev", wall.clock());
  std::string previous;
  // The bound is inclusive, so the loop uses up every counter value of millisecond 1000 and the
  // next stamp has to roll over.
  for (std::uint32_t i = 0; i <= max_counter; ++i) {
    std::string s = doc.next_hlc();
    // Only the first and last stamps are compared in full; for those between, the rising order is
    // enough.
    if (i == 0 || i == max_counter) {
      EXPECT_EQ(s, format_clock_text(1'000, i, "dev"));
    }
    ASSERT_GT(s, previous);
    previous = std::move(s);
  }
  // The wall still reads 1000, so the clock runs one millisecond ahead of it. The counter then
  // goes on from 0 in the borrowed millisecond.
  EXPECT_EQ(doc.next_hlc(), "0000000001001-000000-dev");
  EXPECT_EQ(doc.next_hlc(), "0000000001001-000001-dev");
}

TEST(RegistryClock, WallClockGoingBackKeepsTheMillisecondsAndCountsUp) {
  ManualWall wall;
  wall.set(5'000);
  RegistryDoc doc("dev", wall.clock());
  EXPECT_EQ(doc.next_hlc(), "0000000005000-000000-dev");
  // The wall is now behind the last stamp. Following it would give 4000, which sorts below a stamp
  // already handed out, so 5000 stays and the counter rises.
  wall.set(4'000);
  EXPECT_EQ(doc.next_hlc(), "0000000005000-000001-dev");
  EXPECT_EQ(doc.next_hlc(), "0000000005000-000002-dev");
  // Once the wall passes the remembered milliseconds, the clock follows it again and the counter
  // restarts at 0.
  wall.set(5'001);
  EXPECT_EQ(doc.next_hlc(), "0000000005001-000000-dev");
}

TEST(RegistryClock, ACounterRestoredAtItsTopRollsOverInsteadOfOverflowing) {
  ManualWall wall;
  // The wall is behind the restored 20 ms, so the 21 expected below can come only from the
  // roll-over.
  wall.set(10);
  RegistryDoc doc = *load_registry_snapshot(
      R"({"v":1,"deviceId":"x","serverSeq":0,"gcFloor":0,"clock":{"last_ms":20,"counter":4294967295},"rows":[],"pending":[]})",
      "dev", wall.clock());
  // 4294967295 is the largest 32-bit value. Adding one would wrap it to 0 within millisecond 20
  // and sort below the restored clock; moving to 21 keeps the order. The stamp ends in the device
  // passed to the loader, not in the "x" of the snapshot.
  EXPECT_EQ(doc.next_hlc(), "0000000000021-000000-dev");
}

TEST(RegistryClock, ClockTextsOrderAsByteStrings) {
  EXPECT_LT(stamp(5, 1, "b"), stamp(5, 1, "c"));
  EXPECT_LT(stamp(5, 1, "zzz"), stamp(5, 2, "a"));
  EXPECT_LT(stamp(5, 1, "ab"), stamp(5, 1, "abc"));
  // This holds because the milliseconds are padded with zeros: "0000000000999" sorts below
  // "0000000001000", while a bare "999" would sort above "1000".
  EXPECT_LT(stamp(999, 999999, "z"), stamp(1000, 0, "a"));
}

TEST(RegistryClock, ObservingARowRaisesTheClockWithinABoundedSkew) {
  ManualWall wall;
  wall.set(1'000'000);
  RegistryDoc doc("dev", wall.clock());
  doc.store_row(RegistryRow{.kind = "t", .id = "near", .seq = 1, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"a":1})"), .clocks = {{"a", stamp(2'000'000, 7, "peer")}}});
  doc.observe_row_clock("t", "near");
  // The peer is 1,000,000 ms ahead of the wall, within the bound, so milliseconds and counter are
  // both taken over. The next local stamp counts on from 7 to 8 and so beats the row just seen.
  EXPECT_EQ(doc.clock(), (HlcClock{2'000'000, 7}));
  EXPECT_EQ(doc.next_hlc(), "0000002000000-000008-dev");

  // A peer's clock a year ahead pulls this one no further than a day ahead,
  // so local writes keep winning over everything stamped in real time.
  const std::int64_t year = 365LL * 24 * 3600 * 1000;
  doc.store_row(RegistryRow{.kind = "t", .id = "far", .seq = 2, .deleted = false, .del_hlc = {},
                            .fields = {}, .clocks = {{"a", stamp(1'000'000 + year, 0, "peer")}}});
  doc.observe_row_clock("t", "far");
  EXPECT_EQ(doc.clock(), (HlcClock{1'000'000 + max_observed_skew_ms, 0}));

  // A deleted row is not read, so its deletion clock raises nothing.
  doc.store_row(RegistryRow{.kind = "t", .id = "dead", .seq = 5, .deleted = true,
                            .del_hlc = stamp(1'000'000 + 2 * max_observed_skew_ms, 0, "peer"), .fields = {}, .clocks = {}});
  doc.observe_row_clock("t", "dead");
  EXPECT_EQ(doc.clock(), (HlcClock{1'000'000 + max_observed_skew_ms, 0}));
  // A clock text whose pieces do not read leaves the clock alone.
  doc.store_row(RegistryRow{.kind = "t", .id = "bad", .seq = 3, .deleted = false, .del_hlc = {},
                            .fields = {}, .clocks = {{"a", "9999999999999x-000001-peer"}}});
  // The text has an x after its digits. Reading just the leading digits would have pushed the
  // clock far ahead.
  const auto before = doc.clock();
  doc.observe_row_clock("t", "bad");
  EXPECT_EQ(doc.clock(), before);
  // The skew bound also holds at the far end of the milliseconds' range.
  wall.set(std::numeric_limits<std::int64_t>::max() - 5);
  doc.store_row(RegistryRow{.kind = "t", .id = "max", .seq = 4, .deleted = false, .del_hlc = {},
                            .fields = {}, .clocks = {{"a", "+9223372036854775807-4294967295-peer"}}});
  // The wall plus the allowed skew does not fit in 64 bits here, so the bound has to stop at the
  // largest value; a wrapped, negative bound would refuse the peer's clock.
  doc.observe_row_clock("t", "max");
  EXPECT_EQ(doc.clock(), (HlcClock{std::numeric_limits<std::int64_t>::max(), 4294967295u}));
  // The counter is at its top and the milliseconds cannot grow, so they stay where they are and
  // the counter starts again at 0.
  EXPECT_TRUE(doc.next_hlc().starts_with("9223372036854775807-000000-"));
  // A leading plus and missing padding are accepted in both numbers, which is why the text with
  // the plus above could be read.
  EXPECT_EQ(parse_clock_reading("+12-+3-x"), (ClockReading{12, 3}));
}

// ---- apply_row_op ----

RegistryRow live(std::string_view field_text, ClockMap clocks, std::optional<std::string> del = std::nullopt) {
  // The 9 marks a row that was there before: one created by an operation has seq 0, so a test can
  // tell whether the old row was carried over.
  return RegistryRow{.kind = "chats", .id = "c1", .seq = 9, .deleted = false, .del_hlc = std::move(del),
                     .fields = fields(field_text), .clocks = std::move(clocks)};
}
// A tombstone keeps no fields or field clocks. Its deletion clock may be absent, and then even
// stamp(1) beats it.
RegistryRow tomb(std::optional<std::string> del) {
  return RegistryRow{.kind = "chats", .id = "c1", .seq = 9, .deleted = true, .del_hlc = std::move(del), .fields = {},
                     .clocks = {}};
}

// The delete is weighed against the field clocks and also against the deletion clock that a
// revived row still carries. At stamp(5) it beats a field stamped 4, ties with one stamped 5 and
// so loses, and loses to an old deletion stamped 6. A row without clocks gives way to any stamp
// used here.
TEST(ApplyRowOp, DeletesWinOnlyWithAStrictlyNewerClock) {
  struct Case {
    const char* name;
    std::optional<RegistryRow> row;
    std::string hlc;
    bool changed;
    // The deletion clock expected afterwards, also for refused deletes, where it must be the one
    // the row had before.
    std::optional<std::string> del_after;
  };
  const Case cases[] = {
      {"missing row gets a tombstone", std::nullopt, stamp(5), true, stamp(5)},
      {"live row, newer delete", live(R"({"a":1})", {{"a", stamp(4)}}), stamp(5), true, stamp(5)},
      {"live row, equal clock", live(R"({"a":1})", {{"a", stamp(5)}}), stamp(5), false, std::nullopt},
      {"live row, older than its old deletion", live("{}", {}, stamp(6)), stamp(5), false, stamp(6)},
      {"live row without clocks", live("{}", {}), stamp(1), true, stamp(1)},
      {"tombstone, newer", tomb(stamp(4)), stamp(5), true, stamp(5)},
      {"tombstone, equal", tomb(stamp(5)), stamp(5), false, stamp(5)},
      {"tombstone without clock", tomb(std::nullopt), stamp(1), true, stamp(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that the comparison after the call shows that the row passed in was not altered.
    auto before = c.row;
    auto r = apply_row_op(c.row, op("chats", "c1", RowOpKind::Delete, c.hlc));
    EXPECT_EQ(c.row, before);  // pure
    ASSERT_TRUE(r.row);
    EXPECT_EQ(r.changed, c.changed);
    if (c.changed) {
      EXPECT_TRUE(r.row->deleted);
      EXPECT_TRUE(r.row->fields.empty());
      EXPECT_TRUE(r.row->clocks.empty());
      // A local operation does not assign a sequence number: an existing row keeps its 9 and a
      // missing one starts at 0.
      EXPECT_EQ(r.row->seq, c.row ? 9u : 0u);
    }
    EXPECT_EQ(r.row->del_hlc, c.del_after);
  }
}

TEST(ApplyRowOp, UpdatesNeverCreateOrResurrect) {
  // stamp(9) is newer than the tombstone used below, so it is the kind of operation that stops the
  // update there, not its age.
  auto missing = apply_row_op(std::nullopt, op("chats", "c1", RowOpKind::Update, stamp(9), fields(R"({"a":1})")));
  EXPECT_FALSE(missing.row);
  EXPECT_FALSE(missing.changed);
  auto dead = apply_row_op(tomb(stamp(1)), op("chats", "c1", RowOpKind::Update, stamp(9), fields(R"({"a":1})")));
  EXPECT_FALSE(dead.changed);
  EXPECT_EQ(dead.row, tomb(stamp(1)));
}

TEST(ApplyRowOp, UpsertResurrectsOnlyPastTheDeletionAndKeepsItsClock) {
  auto older = apply_row_op(tomb(stamp(5)), op("chats", "c1", RowOpKind::Upsert, stamp(4), fields(R"({"a":1})")));
  EXPECT_FALSE(older.changed);
  EXPECT_TRUE(older.row->deleted);
  auto equal = apply_row_op(tomb(stamp(5)), op("chats", "c1", RowOpKind::Upsert, stamp(5), fields(R"({"a":1})")));
  // A tie goes to the deletion, the same strict rule as for deletes.
  EXPECT_FALSE(equal.changed);
  auto newer = apply_row_op(tomb(stamp(5)), op("chats", "c1", RowOpKind::Upsert, stamp(6), fields(R"({"a":1})")));
  EXPECT_TRUE(newer.changed);
  // The field gets stamp(6) while the old deletion clock stays at stamp(5). That clock still
  // counts when a later delete is weighed, so a delete no newer than it is refused.
  EXPECT_EQ(newer.row, live(R"({"a":1})", {{"a", stamp(6)}}, stamp(5)));
  // Resurrection counts as a change even with an empty set.
  auto empty = apply_row_op(tomb(stamp(5)), op("chats", "c1", RowOpKind::Upsert, stamp(6), FieldMap{}));
  EXPECT_TRUE(empty.changed);
  EXPECT_FALSE(empty.row->deleted);
  // So does creation, and with no set at all.
  auto created = apply_row_op(std::nullopt, op("chats", "c1", RowOpKind::Upsert, stamp(1)));
  EXPECT_TRUE(created.changed);
  // With no fields there are no field clocks, and the operation's own stamp is not kept in the new
  // row.
  EXPECT_EQ(created.row, (RegistryRow{.kind = "chats", .id = "c1", .seq = 0, .deleted = false, .del_hlc = {},
                                      .fields = {}, .clocks = {}}));
}

TEST(ApplyRowOp, FieldMergeTakesOnlyNewerClocksAndNullsRemoveButRecord) {
  const RegistryRow row = live(R"({"a":1,"b":2})", {{"a", stamp(5)}, {"b", stamp(5)}});
  // Equal clock: ignored, value stays.
  auto same = apply_row_op(row, op("chats", "c1", RowOpKind::Update, stamp(5), fields(R"({"a":7})")));
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.row, row);
  // Null removes the field and records the clock ...
  auto cleared = apply_row_op(row, op("chats", "c1", RowOpKind::Update, stamp(6), fields(R"({"a":null})")));
  EXPECT_TRUE(cleared.changed);
  // The clock of a outlives its value. Without it the row would look as if a had never been
  // written, and an older write could bring the value back.
  EXPECT_EQ(cleared.row, live(R"({"b":2})", {{"a", stamp(6)}, {"b", stamp(5)}}));
  // ... so an older write of it is ignored afterwards.
  auto late = apply_row_op(cleared.row, op("chats", "c1", RowOpKind::Upsert, stamp(5, 9), fields(R"({"a":3})")));
  EXPECT_FALSE(late.changed);
  // Per-field clocks stamp their fields; the rest takes the operation's.
  auto mixed = apply_row_op(row, op("chats", "c1", RowOpKind::Upsert, stamp(7), fields(R"({"a":10,"b":20,"c":30})"),
                                    ClockMap{{"a", stamp(4)}, {"c", stamp(8)}}));
  EXPECT_TRUE(mixed.changed);
  // Field by field: a comes with clock 4 against 5 and is ignored; b has no clock of its own,
  // takes the operation's 7 and beats 5; c is new and keeps its own 8. One accepted field is
  // enough to report a change.
  EXPECT_EQ(mixed.row, live(R"({"a":1,"b":20,"c":30})", {{"a", stamp(5)}, {"b", stamp(7)}, {"c", stamp(8)}}));
}

// ---- Queueing ----

TEST(RegistryWrites, BatchesHoldAtMost400OperationsEachWithItsOwnStamp) {
  // These counts sit on both sides of each batch boundary, where an off-by-one would show.
  for (std::size_t count : {1u, 400u, 401u, 800u, 801u}) {
    SCOPED_TRACE(count);
    ManualWall wall;
    RegistryDoc doc("dev", wall.clock());
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::size_t i = 0; i < count; ++i) rows.emplace_back("chats", "c" + std::to_string(i));
    doc.queue_row_deletes(rows);
    // Division rounded up: 400 gives 799 / 400 = 1, 401 gives 800 / 400 = 2 and 801 gives 1200 /
    // 400 = 3.
    const std::size_t batches = (count + 399) / 400;
    ASSERT_EQ(doc.pending().size(), batches);
    std::string last_id;
    std::size_t total = 0;
    for (const auto& b : doc.pending()) {
      EXPECT_LE(b.ops.size(), 400u);
      EXPECT_FALSE(b.in_flight);
      EXPECT_TRUE(b.batch.starts_with("b-"));
      // Batch ids rise in string order within the call; last_id starts out empty, which is below
      // the first one.
      EXPECT_GT(b.batch, last_id);
      last_id = b.batch;
      total += b.ops.size();
      // One stamp shared by every deletion of the call.
      EXPECT_EQ(b.ops.front().hlc, doc.pending().front().ops.front().hlc);
    }
    EXPECT_EQ(total, count);
    // The revision counts calls, not batches: 801 deletions in three batches raise it once.
    EXPECT_EQ(doc.revision(), 1u);
  }
}

TEST(RegistryWrites, EmptyPushChangesNothingAndLocalOnlyAppliesAtOnce) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  doc.push_batches({});
  EXPECT_EQ(doc.revision(), 0u);
  // From here on writes skip the pending list and go straight into the tables, and local_writes
  // reports that this replica works so.
  doc.set_local_only(true);
  doc.queue_row_op("spaces", "s1", RowOpKind::Upsert, fields(R"({"path":"/p"})"));
  EXPECT_TRUE(doc.pending().empty());
  EXPECT_TRUE(doc.local_writes());
  ASSERT_TRUE(doc.tables().at("spaces").contains("s1"));
  EXPECT_EQ(doc.row_value("spaces", "s1")->fields.at("path"), js(R"("/p")"));
}

TEST(RegistryWrites, TakeAndDropHandBatchesToTheSyncSideOnce) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  doc.queue_row_op("chats", "a", RowOpKind::Upsert, fields(R"({"x":1})"));
  doc.queue_row_op("spaces", "b", RowOpKind::Upsert, fields(R"({"x":1})"));
  auto first = doc.take_unsent_batches();
  // Each call made a batch of its own; the two writes were not joined even though neither had been
  // taken yet.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].in_flight);
  // Both batches are still pending, but marked in flight, so a second take cannot hand them out
  // again.
  EXPECT_TRUE(doc.take_unsent_batches().empty());
  // In-flight operations still count for readers until dropped.
  EXPECT_TRUE(doc.row_exists("chats", "a"));
  const auto revision = doc.revision();
  // An unknown batch id is ignored without a new revision, so readers are not told of a change
  // that did not happen.
  doc.drop_batch("b-unknown");
  EXPECT_EQ(doc.revision(), revision);
  doc.drop_batch(first[0].batch);
  EXPECT_EQ(doc.revision(), revision + 1);
  // Dropping a batch does not store its rows. This row lived only in the batch, so it vanishes; to
  // keep it, a caller has to store the row itself.
  EXPECT_FALSE(doc.row_exists("chats", "a"));
  ASSERT_EQ(doc.pending().size(), 1u);
  EXPECT_EQ(doc.pending()[0].batch, first[1].batch);
}

TEST(RegistryWrites, SignalsWakeWatchersAndTheRegistryClient) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  auto signals = std::make_shared<RegistrySignals>();
  rt::WatchSender<std::uint64_t> sender(0);
  // The subscription is made before the write, so the change seen below is the one the write
  // caused.
  auto watcher = sender.subscribe();
  auto nudge = rt::nudge_channel();
  signals->revision = sender;
  signals->unsent = nudge.sender;
  doc.attach_signals(signals);
  doc.queue_row_op("chats", "a", RowOpKind::Upsert, fields(R"({"x":1})"));
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.get(), doc.revision());
  // The write leaves a nudge behind on the unsent channel besides publishing the new revision on
  // the watch.
  EXPECT_TRUE(nudge.receiver.try_take());
}

// ---- The row view ----

TEST(RegistryRowView, QueuedWritesShowThroughInOrder) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  // The stored title has stamp(1), far below the wall, so the update queued next is newer and
  // shows through.
  doc.store_row(live(R"({"title":"old"})", {{"title", stamp(1)}}));
  EXPECT_EQ(doc.row_value("chats", "c1"), live(R"({"title":"old"})", {{"title", stamp(1)}}));
  doc.queue_row_op("chats", "c1", RowOpKind::Update, fields(R"({"title":"new"})"));
  EXPECT_EQ(doc.row_value("chats", "c1")->fields.at("title"), js(R"("new")"));
  // Another table, or an id differing in case, is a different row.
  doc.queue_row_deletes({{"sessions", "c1"}, {"chats", "C1"}});
  EXPECT_TRUE(doc.row_exists("chats", "c1"));
  doc.queue_row_deletes({{"chats", "c1"}});
  // A deleted row reads as no row at all; the view does not hand out the tombstone.
  EXPECT_FALSE(doc.row_value("chats", "c1"));
  doc.queue_row_op("chats", "c1", RowOpKind::Upsert, fields(R"({"title":"back"})"));
  auto back = doc.row_value("chats", "c1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->del_hlc.has_value());  // the revived row keeps its deletion clock
  EXPECT_EQ(back->fields, fields(R"({"title":"back"})"));
  // Only an update queued for a row that does not exist: no row.
  doc.queue_row_op("chats", "ghost", RowOpKind::Update, fields(R"({"a":1})"));
  EXPECT_FALSE(doc.row_exists("chats", "ghost"));
}

TEST(RegistryRowView, TableRowsListStoredThenQueuedRowsWithTheirWrites) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  // The ids are queued out of alphabetical order, so the result below shows that new rows are
  // listed in the order of their writes.
  doc.queue_row_op("spaces", "z", RowOpKind::Upsert, fields(R"({"n":1})"));
  doc.queue_row_op("spaces", "a", RowOpKind::Upsert, fields(R"({"n":2})"));
  // An update cannot create a row, so u is missing from the list. The delete of z below is in
  // another table and leaves this z alone.
  doc.queue_row_op("spaces", "u", RowOpKind::Update, fields(R"({"n":3})"));
  doc.queue_row_op("chats", "z", RowOpKind::Delete, {});
  auto rows = doc.table_rows("spaces");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "z");
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_TRUE(doc.table_rows("nothing").empty());

  // A stored row deleted by a newer queued delete is gone; a stored tombstone
  // revived by a newer queued upsert is listed, still carrying its delHlc.
  doc.store_row(RegistryRow{.kind = "t", .id = "live", .seq = 1, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"a":1})"), .clocks = {{"a", stamp(1)}}});
  doc.store_row(RegistryRow{.kind = "t", .id = "dead", .seq = 2, .deleted = true, .del_hlc = stamp(1),
                            .fields = {}, .clocks = {}});
  doc.queue_row_deletes({{"t", "live"}});
  doc.queue_row_op("t", "dead", RowOpKind::Upsert, fields(R"({"b":2})"));
  doc.take_unsent_batches();  // in flight still counts
  auto t = doc.table_rows("t");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, "dead");
  EXPECT_EQ(t[0].del_hlc, stamp(1));
  // The sequence number comes from the stored tombstone; the queued upsert does not change it.
  EXPECT_EQ(t[0].seq, 2u);
  // Both ways of reading must agree, so a change to how one of them lays queued writes over a row
  // has to reach the other.
  for (const auto& row : t) EXPECT_EQ(doc.row_value("t", row.id), row);
}

TEST(RegistryRowOps, FromLocalWriteReproducesTheRow) {
  RegistryRow row = live(R"({"b":1,"a":2})", {{"a", stamp(1)}, {"b", stamp(2)}}, stamp(3));
  RowOp up = row_op_from_local_write(row);
  EXPECT_EQ(up.op, RowOpKind::Upsert);
  // The operation takes the newest clock in the row, here the deletion's 3 over the fields' 1 and
  // 2. The per-field clocks travel along, so a keeps 1 and b keeps 2.
  EXPECT_EQ(up.hlc, stamp(3));
  EXPECT_EQ(json::write(up), R"({"kind":"chats","id":"c1","op":"upsert","set":{"a":2,"b":1},"hlc":")" + stamp(3) +
                                 R"(","clocks":{"a":")" + stamp(1) + R"(","b":")" + stamp(2) + R"("}})");
  RowOp bare = row_op_from_local_write(live("{}", {}));
  // Without a clock the operation gets an all-zero stamp, which sorts below stamps from a running
  // clock. A live row still writes its empty set and clocks, while the delete below leaves both
  // out.
  EXPECT_EQ(json::write(bare), R"({"kind":"chats","id":"c1","op":"upsert","set":{},"hlc":"0000000000000-000000-seed","clocks":{}})");
  EXPECT_EQ(json::write(row_op_from_local_write(tomb(std::nullopt))),
            R"({"kind":"chats","id":"c1","op":"delete","hlc":"0000000000000-000000-seed"})");
}

}  // namespace
}  // namespace tessarin::registry
