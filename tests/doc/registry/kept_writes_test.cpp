// Change-log records of the replica: a run's record, applied to the
// snapshot taken before the run, gives back what the run wrote and nothing
// that others wrote; applied again, or over later writes, it changes
// nothing the last-writer rule would not; and stamps after it stay above it.
#include <functional>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "doc/registry/doc.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;

constexpr auto view = testing::chat_view;
constexpr auto upsert = testing::upsert_c1;
constexpr auto update = testing::update_c1;
constexpr auto remove = testing::remove_c1;
using testing::nothing;

// A replica in the given mode: empty, or loaded from `snapshot`.
RegistryDoc replica(const ManualWall& wall, bool local_only, const std::string& snapshot = {}) {
  RegistryDoc doc("dev", wall.clock());
  if (!snapshot.empty()) {
    auto loaded = load_registry_snapshot(snapshot, "dev", wall.clock());
    EXPECT_TRUE(loaded);
    if (loaded) doc = std::move(*loaded);
  }
  doc.set_local_only(local_only);
  return doc;
}

// What `run` writes, recorded.
template <class F>
WriteRecord recorded(RegistryDoc& doc, F&& run) {
  WriteRecord record;
  doc.record_writes(&record);
  std::forward<F>(run)(doc);
  doc.record_writes(nullptr);
  return record;
}

KeptWrites round_trip(const KeptWrites& writes) {
  auto decoded = decode_kept_writes(encode_kept_writes(writes));
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : KeptWrites{};
}

struct Case {
  const char* name;
  std::function<void(RegistryDoc&)> before;  // saved in the snapshot
  std::function<void(RegistryDoc&)> run;     // kept in the record
  const char* expected;                      // "c1" after the snapshot and the record
};

TEST(KeptWrites, TheSnapshotAndTheRecordGiveBackWhatTheRunWroteInBothModes) {
  const std::vector<Case> cases{
      {"a created row", nothing, [](auto& d) { upsert(d, R"({"title":"new"})"); }, R"({"title":"new"})"},
      {"an update keeps the fields it did not write", [](auto& d) { upsert(d, R"({"title":"old","archived":false})"); },
       [](auto& d) { update(d, R"({"title":"new"})"); }, R"({"archived":false,"title":"new"})"},
      {"a removed field", [](auto& d) { upsert(d, R"({"title":"old","branch":"main"})"); },
       [](auto& d) { update(d, R"({"branch":null})"); }, R"({"title":"old"})"},
      {"a delete", [](auto& d) { upsert(d, R"({"title":"old"})"); }, remove, "none"},
      {"a row brought back after a delete", [](auto& d) {
         upsert(d, R"({"title":"old"})");
         remove(d);
       },
       [](auto& d) { upsert(d, R"({"title":"again"})"); }, R"({"title":"again"})"},
      {"several writes of one run, the last one wins",
       [](auto& d) { upsert(d, R"({"title":"old"})"); },
       [](auto& d) {
         update(d, R"({"title":"one"})");
         update(d, R"({"title":"two","archived":true})");
       },
       R"({"archived":true,"title":"two"})"},
  };
  for (const bool local_only : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (local_only ? " (local only)" : " (queued)"));
      ManualWall wall;
      RegistryDoc doc = replica(wall, local_only);
      c.before(doc);
      const std::string snapshot = doc.snapshot_text();
      wall.advance(5);
      const WriteRecord record = recorded(doc, c.run);
      ASSERT_EQ(view(doc, "c1"), c.expected);
      const KeptWrites writes = round_trip(doc.kept_writes(record));
      ASSERT_FALSE(writes.empty());

      RegistryDoc restarted = replica(wall, local_only, snapshot);
      restarted.apply_kept_writes(writes);
      EXPECT_EQ(view(restarted, "c1"), c.expected);
      // Applied a second time (a record a snapshot already holds): the same.
      restarted.apply_kept_writes(writes);
      EXPECT_EQ(view(restarted, "c1"), c.expected);
      // Over the state after the run: the same as well.
      RegistryDoc later = replica(wall, local_only, doc.snapshot_text());
      later.apply_kept_writes(writes);
      EXPECT_EQ(view(later, "c1"), c.expected);
    }
  }
}

TEST(KeptWrites, AnOlderRecordLosesToALaterWriteAndStampsAfterItStayAbove) {
  for (const bool local_only : {true, false}) {
    SCOPED_TRACE(local_only ? "local only" : "queued");
    ManualWall wall;
    RegistryDoc doc = replica(wall, local_only);
    const WriteRecord first = recorded(doc, [](auto& d) { upsert(d, R"({"title":"first"})"); });
    const KeptWrites old = round_trip(doc.kept_writes(first));
    doc.settle(first);
    update(doc, R"({"title":"renamed"})");

    // A snapshot holding the later rename, then the older record replayed.
    RegistryDoc replayed = replica(wall, local_only, doc.snapshot_text());
    replayed.apply_kept_writes(old);
    EXPECT_EQ(view(replayed, "c1"), R"({"title":"renamed"})");

    // Only the empty snapshot and the record, with the wall clock set back:
    // a write after the restart still wins over the kept one.
    const std::string bare = RegistryDoc("dev", wall.clock()).snapshot_text();
    wall.set(1'699'999'940'000);
    RegistryDoc restarted = replica(wall, local_only, bare);
    restarted.apply_kept_writes(old);
    ASSERT_EQ(view(restarted, "c1"), R"({"title":"first"})");
    update(restarted, R"({"title":"after the restart"})");
    EXPECT_EQ(view(restarted, "c1"), R"({"title":"after the restart"})");
  }
}

TEST(KeptWrites, ARecordHoldsOnlyWhatItsStampsWroteAndABadRecordIsRefused) {
  for (const bool local_only : {true, false}) {
    SCOPED_TRACE(local_only ? "local only" : "queued");
    ManualWall wall;
    RegistryDoc doc = replica(wall, local_only);
    upsert(doc, R"({"title":"old","archived":false})");
    const std::string snapshot = doc.snapshot_text();
    // Other calls' writes, never kept (they may still be taken back), to
    // the same row and to another, before and after the recorded one.
    (void)recorded(doc, [](auto& d) { update(d, R"({"archived":true})"); });
    const WriteRecord record = recorded(doc, [](auto& d) { update(d, R"({"title":"kept"})"); });
    (void)recorded(doc, [](auto& d) { d.queue_row_op("chats", "c2", RowOpKind::Upsert, fields(R"({"title":"other"})")); });

    RegistryDoc restarted = replica(wall, local_only, snapshot);
    restarted.apply_kept_writes(round_trip(doc.kept_writes(record)));
    EXPECT_EQ(view(restarted, "c1"), R"({"archived":false,"title":"kept"})");
    EXPECT_EQ(view(restarted, "c2"), "none");
  }

  auto bad = decode_kept_writes(R"({"stored":[{"kind":"chats"}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("json: ")) << bad.error().message();
  EXPECT_TRUE(decode_kept_writes("{}").value().empty());
}

}  // namespace
}  // namespace tessarin::registry
