// Compaction of queued registry writes: which single-operation batches merge,
// and what the merged operation holds.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/registry/apply.hpp"
#include "doc/registry/doc.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::js;
using testing::ManualWall;
using testing::op;
using testing::stamp;

class Compaction : public ::testing::Test {
protected:
  ManualWall wall;
  RegistryDoc doc{"dev", wall.clock()};

  // Queues one operation per batch, as single writes do.
  void one(RowOp o) { doc.push_batches({std::move(o)}); }
  std::size_t ops() const {
    std::size_t n = 0;
    for (const auto& b : doc.pending()) n += b.ops.size();
    return n;
  }
  // What readers see of every row named, to check that merging kept the
  // effect of applying the writes in order.
  std::optional<RegistryRow> view(std::string kind, std::string id) const { return doc.row_value(kind, id); }
};

TEST_F(Compaction, TenLastSeenWritesBecomeOneInTheLastBatchUnderANewId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    doc.queue_row_op("chats", "c1", RowOpKind::Upsert, fields(fmt::format(R"({{"lastSeenAt":{}}})", i)));
    ids.push_back(doc.pending().back().batch);
  }
  ASSERT_EQ(doc.pending().size(), 1u);
  const auto& merged = doc.pending()[0].ops[0];
  EXPECT_EQ(merged.set->at("lastSeenAt"), js("9"));
  EXPECT_FALSE(merged.clocks);  // every merged clock equals the merged stamp
  // The batch took a fresh id when the merge landed in it: two stamps after
  // the write's own (one for the batch as queued, one for the new id).
  const auto reading = parse_clock_reading(merged.hlc);
  ASSERT_TRUE(reading);
  EXPECT_EQ(doc.pending()[0].batch, "b-" + format_clock_text(reading->ms, reading->counter + 2, "dev"));
}

TEST_F(Compaction, BatchesUpToTheLastInFlightOneStayAsTheyAre) {
  for (int i = 0; i < 5; ++i)
    doc.queue_row_op("chats", "c1", RowOpKind::Upsert, fields(fmt::format(R"({{"lastSeenAt":{}}})", i)));
  ASSERT_EQ(doc.pending().size(), 1u);
  doc.take_unsent_batches();
  for (int i = 5; i < 10; ++i)
    doc.queue_row_op("chats", "c1", RowOpKind::Upsert, fields(fmt::format(R"({{"lastSeenAt":{}}})", i)));
  ASSERT_EQ(doc.pending().size(), 2u);
  EXPECT_TRUE(doc.pending()[0].in_flight);
  EXPECT_EQ(doc.pending()[0].ops[0].set->at("lastSeenAt"), js("4"));
  EXPECT_EQ(doc.pending()[1].ops[0].set->at("lastSeenAt"), js("9"));
}

TEST_F(Compaction, MultiOperationBatchesNeverMerge) {
  doc.push_batches({op("chats", "c1", RowOpKind::Upsert, stamp(1), fields(R"({"a":1})")),
                    op("chats", "c2", RowOpKind::Upsert, stamp(1), fields(R"({"a":1})"))});
  one(op("chats", "c1", RowOpKind::Upsert, stamp(2), fields(R"({"a":2})")));
  one(op("chats", "c2", RowOpKind::Upsert, stamp(3), fields(R"({"a":2})")));
  EXPECT_EQ(doc.pending().size(), 3u);
}

TEST_F(Compaction, UpsertAfterUpdateMergesOnlyWhenItCoversTheUpdate) {
  one(op("chats", "c1", RowOpKind::Update, stamp(1), fields(R"({"a":1,"b":1})")));
  one(op("chats", "c1", RowOpKind::Upsert, stamp(2), fields(R"({"a":2})")));
  EXPECT_EQ(doc.pending().size(), 2u);
  one(op("chats", "c2", RowOpKind::Update, stamp(1), fields(R"({"a":1})")));
  one(op("chats", "c2", RowOpKind::Upsert, stamp(2), fields(R"({"a":2,"b":2})")));
  EXPECT_EQ(doc.pending().size(), 3u);
  const auto& merged = doc.pending().back().ops[0];
  EXPECT_EQ(merged.op, RowOpKind::Upsert);
  EXPECT_EQ(merged.hlc, stamp(2));
  EXPECT_EQ(*merged.set, fields(R"({"a":2,"b":2})"));
}

TEST_F(Compaction, UpdateAfterWriteTakesTheEarlierOperationAndKeepsNewerFieldClocks) {
  one(op("chats", "c1", RowOpKind::Upsert, stamp(1), fields(R"({"a":1,"b":1})")));
  one(op("chats", "c1", RowOpKind::Update, stamp(2), fields(R"({"b":2,"c":2})"), ClockMap{{"c", stamp(0, 5)}}));
  ASSERT_EQ(doc.pending().size(), 1u);
  const auto& merged = doc.pending()[0].ops[0];
  EXPECT_EQ(merged.op, RowOpKind::Upsert);
  EXPECT_EQ(merged.hlc, stamp(1));
  EXPECT_EQ(*merged.set, fields(R"({"a":1,"b":2,"c":2})"));
  EXPECT_EQ(merged.clocks, (ClockMap{{"b", stamp(2)}, {"c", stamp(0, 5)}}));
  // The merged write has the effect of the two applied in order.
  auto row = apply_row_op(std::nullopt, merged).row;
  EXPECT_EQ(row->fields, fields(R"({"a":1,"b":2,"c":2})"));
}

TEST_F(Compaction, OlderUpsertAfterNewerMergesKeepingTheNewerValues) {
  one(op("chats", "c1", RowOpKind::Upsert, stamp(5), fields(R"({"a":5})")));
  one(op("chats", "c1", RowOpKind::Upsert, stamp(3), fields(R"({"a":3,"b":3})")));
  ASSERT_EQ(doc.pending().size(), 1u);
  const auto& merged = doc.pending()[0].ops[0];
  EXPECT_EQ(merged.hlc, stamp(5));
  EXPECT_EQ(*merged.set, fields(R"({"a":5,"b":3})"));
  EXPECT_EQ(merged.clocks, (ClockMap{{"b", stamp(3)}}));
}

TEST_F(Compaction, DeletesNeverMergeInEitherDirection) {
  one(op("chats", "c1", RowOpKind::Upsert, stamp(1), fields(R"({"a":1})")));
  one(op("chats", "c1", RowOpKind::Delete, stamp(2)));
  one(op("chats", "c1", RowOpKind::Upsert, stamp(3), fields(R"({"a":3})")));
  EXPECT_EQ(doc.pending().size(), 3u);
  EXPECT_EQ(view("chats", "c1")->fields, fields(R"({"a":3})"));
}

TEST_F(Compaction, SessionRowsKeepStatusChangesAsWritesOfTheirOwn) {
  const char* sets[] = {
      R"({"status":"idle","updatedAt":1})",     R"({"status":"idle","updatedAt":2})",
      R"({"status":"idle","updatedAt":3})",     R"({"status":"working","updatedAt":4})",
      R"({"status":"working","updatedAt":5})",  R"({"status":"working","updatedAt":6})",
  };
  for (int i = 0; i < 6; ++i) one(op("sessions", "c1", RowOpKind::Upsert, stamp(10 + i), fields(sets[i])));
  // First alone; second and third merged; fourth alone; fifth and sixth merged.
  ASSERT_EQ(doc.pending().size(), 4u);
  EXPECT_EQ(doc.pending()[0].ops[0].set->at("updatedAt"), js("1"));
  EXPECT_EQ(doc.pending()[1].ops[0].set->at("updatedAt"), js("3"));
  EXPECT_EQ(doc.pending()[2].ops[0].set->at("updatedAt"), js("4"));
  EXPECT_EQ(doc.pending()[3].ops[0].set->at("updatedAt"), js("6"));
}

TEST_F(Compaction, ValuesCompareByKindAndObjectsInAnyKeyOrder) {
  one(op("sessions", "s", RowOpKind::Upsert, stamp(1), fields(R"({"lastCompletedTurn":{"a":1,"b":[1.0]}})")));
  one(op("sessions", "s", RowOpKind::Upsert, stamp(2), fields(R"({"lastCompletedTurn":{"b":[1.0],"a":1},"u":1})")));
  one(op("sessions", "s", RowOpKind::Upsert, stamp(3), fields(R"({"lastCompletedTurn":{"b":[1.0],"a":1},"u":2})")));
  EXPECT_EQ(doc.pending().size(), 2u);  // 2 and 3 merged: same turn in another key order
  one(op("sessions", "s", RowOpKind::Upsert, stamp(4), fields(R"({"lastCompletedTurn":{"b":[1],"a":1},"u":3})")));
  EXPECT_EQ(doc.pending().size(), 3u);  // 1.0 and 1 differ: a change of its own, not merged
}

TEST_F(Compaction, ChatWritesDoNotMoveAcrossTheSameChatsSessionWrite) {
  one(op("chats", "c1", RowOpKind::Upsert, stamp(1), fields(R"({"title":"a"})")));
  one(op("sessions", "c1", RowOpKind::Upsert, stamp(2), fields(R"({"status":"idle"})")));
  one(op("chats", "c1", RowOpKind::Upsert, stamp(3), fields(R"({"title":"b"})")));
  EXPECT_EQ(doc.pending().size(), 3u);
  // A session write may not merge back past a significant chat write either.
  one(op("sessions", "c1", RowOpKind::Upsert, stamp(4), fields(R"({"status":"idle","u":1})")));
  EXPECT_EQ(doc.pending().size(), 4u);
  // An insignificant chat update (no title, archived or parent) merges.
  one(op("chats", "c2", RowOpKind::Update, stamp(5), fields(R"({"lastSeenAt":1})")));
  one(op("sessions", "c2", RowOpKind::Upsert, stamp(6), fields(R"({"status":"idle"})")));
  one(op("chats", "c2", RowOpKind::Update, stamp(7), fields(R"({"lastSeenAt":2})")));
  EXPECT_EQ(doc.pending().size(), 6u);
}

TEST_F(Compaction, AMergeLongerThan16KiBIsNotMade) {
  const std::string big(9000, 'x');
  one(op("chats", "c1", RowOpKind::Upsert, stamp(1), FieldMap{{"a", json::Value(big)}}));
  one(op("chats", "c1", RowOpKind::Upsert, stamp(2), FieldMap{{"a", json::Value(big)}, {"b", json::Value(big)}}));
  EXPECT_EQ(doc.pending().size(), 2u);
}

TEST_F(Compaction, ShortTailsAreLeftAloneAndNothingMergedMeansNothingTouched) {
  EXPECT_EQ(doc.compact_pending_batches(), 0u);
  one(op("chats", "c1", RowOpKind::Upsert, stamp(1), fields(R"({"a":1})")));
  one(op("chats", "c2", RowOpKind::Upsert, stamp(2), fields(R"({"a":1})")));
  const auto before = doc.pending();
  const auto revision = doc.revision();
  EXPECT_EQ(doc.compact_pending_batches(), 0u);
  EXPECT_EQ(doc.pending(), before);
  EXPECT_EQ(doc.revision(), revision);
}

// Appending to a tail that was already walked must reach what a walk from the
// start reaches: after every push, compare with a replica loaded from the
// queue as it stood plus the new batch, which walks its whole tail once.
TEST_F(Compaction, IncrementalWalksAgreeWithAFullWalk) {
  // A fixed pseudo-random mix of chat and session writes over few ids, so
  // that chat and session rows of one id interleave and merges cascade.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 400; ++i) {
    const std::string id = "r" + std::to_string(next(4));
    const std::string kind = next(3) == 0 ? "sessions" : (next(5) == 0 ? "spaces" : "chats");
    std::string set_text = next(2) ? fmt::format(R"({{"status":"{}","n":{}}})", next(3) ? "idle" : "working", i)
                                   : fmt::format(R"({{"title":"t{}","lastSeenAt":{}}})", next(2), i);
    const std::uint32_t roll = next(20);
    const RowOpKind what = roll == 0 ? RowOpKind::Delete : (roll < 8 ? RowOpKind::Update : RowOpKind::Upsert);
    RowOp next_op = op(kind, id, what, stamp(100 + i), what == RowOpKind::Delete ? std::nullopt
                                                                                 : std::optional(fields(set_text)));
    if (next(40) == 0) doc.take_unsent_batches();
    if (next(60) == 0 && !doc.pending().empty()) doc.drop_batch(doc.pending().front().batch);

    // A fresh replica loaded with the unsent tail plus the new batch walks
    // that whole tail once; the tail of `doc` must come out the same.
    std::size_t tail = doc.pending().size();
    while (tail > 0 && !doc.pending()[tail - 1].in_flight) --tail;
    std::string pending = "[";
    for (std::size_t b = tail; b < doc.pending().size(); ++b) pending += json::write(doc.pending()[b]) + ",";
    pending += fmt::format(R"({{"batch":"b-new","ops":[{}]}}])", json::write(next_op));
    auto fresh = load_registry_snapshot(
        fmt::format(R"({{"v":1,"deviceId":"x","serverSeq":0,"gcFloor":0,"clock":{{"last_ms":0,"counter":0}},"rows":[],"pending":{}}})",
                    pending),
        "dev", rt::system_clock());
    ASSERT_TRUE(fresh) << fresh.error().message();

    one(next_op);
    ASSERT_EQ(doc.pending().size() - tail, fresh->pending().size()) << "after write " << i;
    for (std::size_t b = 0; b < fresh->pending().size(); ++b)
      ASSERT_EQ(doc.pending()[tail + b].ops, fresh->pending()[b].ops) << "after write " << i;
  }
}

}  // namespace
}  // namespace tessarin::registry
