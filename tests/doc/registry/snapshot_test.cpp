// The replica's snapshot, local-only mode, the re-seed from the registry
// room and the start-up migration's writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <fstream>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "doc/registry/doc.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::LogCapture;
using testing::ManualWall;
using testing::stamp;

// Builds a snapshot text by splicing raw JSON. `extra_keys` lands between `v` and `deviceId`, so
// it must be empty or end with a comma. Without a `resyncEpoch` in it the text has none, which
// changes how `serverSeq` loads. The last two parameters come in the opposite order to the keys
// they fill: `pending` is the second argument, `rows` the third.
std::string snapshot(std::string_view extra_keys, std::string_view pending = "[]", std::string_view rows = "[]") {
  return fmt::format(R"({{"v":1,{}"deviceId":"other","serverSeq":500,"gcFloor":7,)"
                     R"("clock":{{"last_ms":1000,"counter":3}},"rows":{},"pending":{}}})",
                     extra_keys, rows, pending);
}

TEST(RegistrySnapshot, RoundTripKeepsRowsBatchesClockAndPosition) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  // The first reseed of an empty replica sets its position to 42 and its floor to 3, the numbers
  // read back below. The object `o` lists `z` before `a`, and the second row is a tombstone
  // without fields.
  doc.queue_reseed(42, false, 3,
                   {RegistryRow{.kind = "chats", .id = "c1", .seq = 5, .deleted = false, .del_hlc = {},
                                .fields = fields(R"({"title":"t","o":{"z":1,"a":2}})"),
                                .clocks = {{"title", stamp(1)}, {"o", stamp(1)}}},
                    RegistryRow{.kind = "spaces", .id = "s1", .seq = 6, .deleted = true, .del_hlc = stamp(2),
                                .fields = {}, .clocks = {}}});
  doc.queue_row_op("chats", "c2", RowOpKind::Upsert, fields(R"({"a":1})"));
  doc.queue_row_deletes({{"chats", "c3"}, {"spaces", "s9"}});
  // Puts the queued batches in flight before the text is made, so the check after loading shows
  // that this mark is not carried over.
  doc.take_unsent_batches();
  const std::string text = doc.snapshot_text();
  EXPECT_EQ(text.find("inFlight"), std::string::npos);
  // The epoch has to be in the text: a snapshot without it loads with `server_seq` 0, and the 42
  // expected below would be lost.
  EXPECT_NE(text.find(R"("resyncEpoch":1)"), std::string::npos);

  auto loaded = load_registry_snapshot(text, "dev2", wall.clock());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The device id comes from the argument to the load, not from the text, which was saved by
  // `dev`. New stamps carry the new id as well, as the last check of the test shows.
  EXPECT_EQ(loaded->device_id(), "dev2");
  EXPECT_EQ(loaded->server_seq(), 42u);
  EXPECT_EQ(loaded->gc_floor(), 3u);
  EXPECT_EQ(loaded->clock(), doc.clock());
  EXPECT_EQ(loaded->tables(), doc.tables());
  ASSERT_EQ(loaded->pending().size(), doc.pending().size());
  for (std::size_t i = 0; i < doc.pending().size(); ++i) {
    EXPECT_EQ(loaded->pending()[i].batch, doc.pending()[i].batch);
    EXPECT_EQ(loaded->pending()[i].ops, doc.pending()[i].ops);
    EXPECT_FALSE(loaded->pending()[i].in_flight);  // every saved batch is unsent again
  }
  EXPECT_TRUE(loaded->next_hlc().ends_with("-dev2"));
}

// The text is written row by row from the tables; it must stay the text of
// the snapshot record, which stored snapshots were written as.
TEST(RegistrySnapshot, TextIsTheRecordsText) {
  ManualWall wall;
  RegistryDoc empty("dev", wall.clock());
  RegistryDoc full("dev", wall.clock());
  // The first title holds the characters that a JSON writer must escape or may write in two ways:
  // a quote, a non-ASCII letter, a backslash, a newline and a control character. Beside it stand a
  // null, a fraction and a negative number. Row `c0` has a clock for a field it does not hold, and
  // that clock must be written too.
  full.queue_reseed(42, false, 3,
                    {RegistryRow{.kind = "chats", .id = "c1", .seq = 5, .deleted = false, .del_hlc = {},
                                 .fields = fields(R"({"title":"t \"q\" \u00e9 \\ \n \u0001","n":null,"o":{"z":1,"a":[2.5,-3]}})"),
                                 .clocks = {{"title", stamp(1)}, {"n", stamp(1)}, {"o", stamp(1)}}},
                     RegistryRow{.kind = "chats", .id = "c0", .seq = 4, .deleted = false, .del_hlc = {},
                                 .fields = {}, .clocks = {{"gone", stamp(1)}}},
                     RegistryRow{.kind = "spaces", .id = "s1", .seq = 6, .deleted = true, .del_hlc = stamp(2),
                                 .fields = {}, .clocks = {}}});
  full.queue_row_op("chats", "c2", RowOpKind::Upsert, fields(R"({"a":1})"));
  full.take_unsent_batches();  // in flight, saved as unsent
  full.queue_row_deletes({{"chats", "c3"}, {"spaces", "s9"}});
  RegistryDoc rows_only("dev", wall.clock());
  rows_only.queue_reseed(1, false, 0, {RegistryRow{.kind = "devices", .id = "d", .seq = 1, .deleted = false,
                                                   .del_hlc = {}, .fields = fields(R"({"name":"x"})"),
                                                   .clocks = {{"name", stamp(1)}}}});
  // The tables are hashed: a loaded replica may list its rows in another
  // order.
  auto in_row_order = [](PersistedState state) {
    // Kind and id together name a row, so sorting by the pair gives one fixed order. The state is
    // taken by value, and the replica it came from keeps its own order.
    std::ranges::sort(state.rows, {}, [](const RegistryRow& row) { return std::tie(row.kind, row.id); });
    return json::write(state);
  };
  // The three replicas cover the list endings a hand-written text can get wrong: no rows and no
  // batches, several of both, and rows with an empty `pending`.
  for (const RegistryDoc* doc : {&empty, &full, &rows_only}) {
    // Both texts come from the same unchanged tables, so they list the rows in the same order and
    // can be compared byte for byte. Only the reloaded replica needs the sorted comparison.
    const std::string expected = json::write(doc->persisted_state());
    EXPECT_EQ(doc->snapshot_text(), expected);
    // The number passed in must not show in the result: half the true length and twice the true
    // length both give the same text as no argument.
    EXPECT_EQ(doc->snapshot_text(expected.size() / 2), expected);
    EXPECT_EQ(doc->snapshot_text(expected.size() * 2), expected);
    auto loaded = load_registry_snapshot(doc->snapshot_text(), "dev", wall.clock());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(in_row_order(loaded->persisted_state()), in_row_order(doc->persisted_state()));
  }
  // Makes sure the full replica still had queued batches, so the comparisons above covered a
  // filled `pending` list.
  EXPECT_FALSE(full.pending().empty());
}

// Each text departs from a readable snapshot in one place, and the whole message is compared, so a
// change of wording in the JSON reader or the version check fails here. An unknown version gets a
// `schema:` error, while a missing `v` is reported as a missing field like others.
TEST(RegistrySnapshot, VersionAndKeyErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"v":2,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})",
       "schema: unknown registry snapshot version 2"},
      {R"({"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})",
       "json: missing field `v`"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"rows":[],"pending":[]})",
       "json: duplicate field `rows`"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0},"rows":[],"pending":[]})",
       "json: missing field `counter`"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],)"
       R"("pending":[{"batch":"b-1","ops":[{"kind":"k","id":"i","op":"replace","hlc":"h"}]}]})",
       "json: unknown variant `replace`, expected one of `upsert`, `update`, `delete`"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[{"kind":"k"}],"pending":[]})",
       "json: missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = load_registry_snapshot(c.text, "dev", rt::system_clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Trailing text after the value is refused too.
  auto trailing = load_registry_snapshot(snapshot("") + " x", "dev", rt::system_clock());
  ASSERT_FALSE(trailing);
  // Only the prefix is checked here, which leaves the rest of the JSON reader's wording free.
  EXPECT_TRUE(trailing.error().message().starts_with("json: ")) << trailing.error().message();
}

// The same text is loaded twice, with `serverSeq` 500 both times. Without a `resyncEpoch` the
// position reads as 0, and with epoch 1 it reads as 500. The unknown key `note` in the second text
// must not fail the load.
TEST(RegistrySnapshot, ServerSeqCountsOnlyFromAResyncEpochAndExtraKeysAreSkipped) {
  auto old = load_registry_snapshot(snapshot(""), "dev", rt::system_clock());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->server_seq(), 0u);
  auto current = load_registry_snapshot(snapshot(R"("resyncEpoch":1,"note":"x",)"), "dev", rt::system_clock());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->server_seq(), 500u);
  EXPECT_EQ(current->gc_floor(), 7u);
  EXPECT_EQ(current->clock(), (HlcClock{1000, 3}));
}

TEST(RegistrySnapshot, LoadCompactsQueuedWritesAndSaysSo) {
  // The captured log is shared by the tests of this process, so lines left by an earlier test
  // would spoil the count of one below.
  LogCapture::instance().clear();
  std::string pending = "[";
  for (int i = 0; i < 3; ++i)
    pending += fmt::format(R"({}{{"batch":"b-{}","ops":[{{"kind":"chats","id":"c1","op":"upsert","set":{{"lastSeenAt":{}}},"hlc":"{}"}}]}})",
                           i ? "," : "", i, 100 + i, stamp(10 + i));
  pending += "]";
  auto doc = load_registry_snapshot(snapshot("", pending), "dev", rt::system_clock());
  ASSERT_TRUE(doc) << doc.error().message();
  // Three batches each upsert `lastSeenAt` of the same chat with 100, 101 and 102 under rising
  // stamps. The load folds them into one batch with one op that holds the newest value, 102.
  ASSERT_EQ(doc->pending().size(), 1u);
  ASSERT_EQ(doc->pending()[0].ops.size(), 1u);
  EXPECT_EQ(doc->pending()[0].ops[0].set->at("lastSeenAt"), testing::js("102"));
  auto lines = LogCapture::instance().lines_with("registry: compacted queued writes on load");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before=3"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("after=1"), std::string::npos);
  EXPECT_NE(lines[0].find("batches=1"), std::string::npos);
}

TEST(RegistrySnapshot, SavesAtomicallyToAFile) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  doc.queue_row_op("chats", "c", RowOpKind::Upsert, fields(R"({"a":1})"));
  // The process id keeps test processes running at the same time apart. The directory is not
  // created here, so the save has to create it before it writes the file.
  const auto dir = std::filesystem::temp_directory_path() / ("registry-snap-" + std::to_string(::getpid()));
  const auto path = (dir / "registry.json").string();
  ASSERT_TRUE(save_registry_snapshot(doc, path));
  std::ifstream in(path);
  // Stream buffer iterators take the bytes as they are. Formatted reading would skip white space
  // and could hide a difference from the replica's text.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, doc.snapshot_text());
  std::filesystem::remove_all(dir);
}

TEST(RegistryLocalOnly, FoldsQueuedWritesAndQueuesEveryRowWhenLeft) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  doc.push_batches({testing::op("chats", "a", RowOpKind::Upsert, stamp(1), fields(R"({"x":1})")),
                    testing::op("chats", "a", RowOpKind::Update, stamp(2), fields(R"({"x":2})")),
                    testing::op("chats", "b", RowOpKind::Upsert, stamp(3), fields(R"({"y":1})"))});
  doc.push_batches({testing::op("chats", "b", RowOpKind::Delete, stamp(4)),
                    testing::op("spaces", "s", RowOpKind::Upsert, stamp(5), fields("{}")),
                    testing::op("chats", "a", RowOpKind::Update, stamp(6), fields(R"({"x":3})"))});
  // With the batches in flight, the switch to local-only mode has to fold sent writes into the
  // tables as well as unsent ones.
  doc.take_unsent_batches();
  doc.set_local_only(true);
  EXPECT_TRUE(doc.pending().empty());
  // With the queue emptied, this flag is what still records that the tables hold local writes. It
  // goes back to false once leaving the mode has queued the rows again.
  EXPECT_TRUE(doc.local_writes());
  // `x` was written as 1, 2 and 3 under stamps 1, 2 and 6, so the fold leaves 3. Row `b` was
  // upserted at 3 and deleted at 4, so it stays as a tombstone.
  EXPECT_EQ(doc.tables().at("chats").at("a").fields, fields(R"({"x":3})"));
  EXPECT_TRUE(doc.tables().at("chats").at("b").deleted);

  doc.set_local_only(false);
  ASSERT_EQ(doc.pending().size(), 1u);
  EXPECT_EQ(doc.pending()[0].ops.size(), 3u);  // one per stored row, tombstones as deletes
  std::size_t deletes = 0;
  for (const auto& op : doc.pending()[0].ops) deletes += op.op == RowOpKind::Delete;
  EXPECT_EQ(deletes, 1u);
  EXPECT_FALSE(doc.local_writes());
  // Leaving a mode that is already off must not queue the rows a second time.
  doc.set_local_only(false);
  EXPECT_EQ(doc.pending().size(), 1u);
}

// A live row with the one field `a` and its clock. The tests below tell copies of a row apart by
// `seq` alone, because fields and clocks are always the same.
RegistryRow row(std::string kind, std::string id, std::uint64_t seq) {
  return RegistryRow{.kind = std::move(kind), .id = std::move(id), .seq = seq, .deleted = false, .del_hlc = {},
                     .fields = fields(R"({"a":1})"), .clocks = {{"a", stamp(1)}}};
}

TEST(RegistryReseed, Outcomes) {
  ManualWall wall;
  {
    RegistryDoc doc("dev", wall.clock());
    EXPECT_EQ(doc.queue_reseed(10, false, 4, {}), ReseedOutcome::Stored);
    EXPECT_EQ(doc.server_seq(), 10u);
    EXPECT_EQ(doc.gc_floor(), 4u);
    EXPECT_TRUE(doc.tables().empty());
    // A reseed counts as one change of the replica even when it brings no rows.
    EXPECT_EQ(doc.revision(), 1u);
  }
  {
    // The room knows less than this replica took: every stored row is
    // queued again, tombstones as deletes; rows the room did not send stay.
    RegistryDoc doc("dev", wall.clock());
    doc.queue_reseed(100, false, 0, {row("chats", "a", 1), row("chats", "b", 2)});
    doc.store_row(RegistryRow{.kind = "chats", .id = "gone", .seq = 3, .deleted = true, .del_hlc = stamp(2),
                              .fields = {}, .clocks = {}});
    // The room is at 5 while the replica had reached 100. The three ops are `a`, `b` and the
    // tombstone `gone`. Of these the room sent only `a`, whose stored copy takes the room's `seq`
    // 9, and the replica's position drops to 5.
    EXPECT_EQ(doc.queue_reseed(5, true, 1, {row("chats", "a", 9)}), ReseedOutcome::Requeued);
    EXPECT_EQ(doc.server_seq(), 5u);
    ASSERT_EQ(doc.pending().size(), 1u);
    EXPECT_EQ(doc.pending()[0].ops.size(), 3u);
    EXPECT_EQ(doc.tables().at("chats").at("a").seq, 9u);
    EXPECT_TRUE(doc.tables().at("chats").contains("b"));
  }
  {
    RegistryDoc doc("dev", wall.clock());
    doc.queue_reseed(100, false, 0, {});
    // The outcome follows from the position going back from 100 to 5, not from the number of rows:
    // with nothing stored it is still `Requeued`, but no empty batch is queued.
    EXPECT_EQ(doc.queue_reseed(5, true, 1, {}), ReseedOutcome::Requeued);
    EXPECT_TRUE(doc.pending().empty());
  }
  {
    // The room's full state covers every stored row: tables become the rows.
    RegistryDoc doc("dev", wall.clock());
    doc.queue_reseed(1, false, 0, {row("chats", "a", 1)});
    EXPECT_EQ(doc.queue_reseed(2, true, 0, {row("chats", "a", 2), row("spaces", "s", 3)}), ReseedOutcome::Replaced);
    EXPECT_EQ(doc.tables().at("chats").size(), 1u);
    EXPECT_EQ(doc.tables().at("chats").at("a").seq, 2u);
    EXPECT_EQ(doc.tables().at("spaces").size(), 1u);
    EXPECT_TRUE(doc.pending().empty());
    // A stored row the room lacks goes back to it.
    doc.store_row(row("devices", "d", 0));
    // The position moves forward here, from 2 to 3, so the requeue comes from the missing rows
    // alone. The room sent only `a`, so `spaces/s` and `devices/d` make up the two ops, and
    // `devices` leaves the tables.
    EXPECT_EQ(doc.queue_reseed(3, true, 0, {row("chats", "a", 2)}), ReseedOutcome::Requeued);
    ASSERT_EQ(doc.pending().size(), 1u);
    EXPECT_EQ(doc.pending()[0].ops.size(), 2u);
    EXPECT_FALSE(doc.tables().contains("devices"));
    // Queued writes still show through the view after the re-seed.
    EXPECT_TRUE(doc.row_exists("devices", "d"));
  }
}

// Times below 1 are raised to 1, so 0 and -5 give the same stamp. The milliseconds are padded to
// 13 digits, which makes stamps sort as text in the order of their times.
TEST(RegistryMigration, StampsAndNewestTime) {
  std::vector<RowOp> writes;
  push_migration_write(writes, "chats", "c", 0, fields(R"({"a":1})"));
  push_migration_write(writes, "chats", "c", -5, {});
  push_migration_write(writes, "chats", "c", 1'700'000'000'123, {});
  EXPECT_EQ(writes[0].hlc, "0000000000001-000000-migration");
  EXPECT_EQ(writes[1].hlc, "0000000000001-000000-migration");
  EXPECT_EQ(writes[2].hlc, "1700000000123-000000-migration");
  EXPECT_EQ(writes[0].op, RowOpKind::Upsert);
  EXPECT_EQ(newest_timestamp_ms({}), 1);
  EXPECT_EQ(newest_timestamp_ms({std::nullopt, std::nullopt}), 1);
  const Timestamp t1{std::chrono::nanoseconds(5'000'999'999)};
  const Timestamp t2{std::chrono::nanoseconds(3'000'000'000)};
  // The newest time wins wherever it stands in the list, and absent ones are passed over. `t1` is
  // 5000.999999 ms and is cut to 5000, not rounded to 5001. With no time at all the result is 1,
  // the same lowest value the stamps use.
  EXPECT_EQ(newest_timestamp_ms({t2, std::nullopt, t1}), 5'000);
}

}  // namespace
}  // namespace tessarin::registry
