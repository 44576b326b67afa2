// Taking back a recorded run of writes: in local-only mode (writes folded
// into the stored rows) and with writes queued for the room (where
// compaction may have merged them with writes of others). What the run
// wrote is gone; what others wrote, also to the same row, stays.
#include <functional>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/runtime/nudge.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/signals.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;


struct Case {
  const char* name;
  std::function<void(RegistryDoc&)> before;  // writes of others, kept
  std::function<void(RegistryDoc&)> run;     // the run taken back
  std::function<void(RegistryDoc&)> after;   // writes of others, kept
  const char* expected;                       // the row "c1" as seen at the end
};

constexpr auto view = testing::chat_view;
constexpr auto upsert = testing::upsert_c1;
constexpr auto update = testing::update_c1;
constexpr auto remove = testing::remove_c1;
using testing::nothing;

TEST(TakeBack, RemovesTheRunsWritesAndKeepsTheOthersInBothModes) {
  const std::vector<Case> cases{
      {"a created row goes", nothing, [](auto& d) { upsert(d, R"({"title":"new"})"); }, nothing, "none"},
      {"an update gives back the value it replaced", [](auto& d) { upsert(d, R"({"title":"old","archived":false})"); },
       [](auto& d) { update(d, R"({"title":"new"})"); }, nothing, R"({"archived":false,"title":"old"})"},
      {"a field written after the run stays", [](auto& d) { upsert(d, R"({"title":"old"})"); },
       [](auto& d) { update(d, R"({"title":"new"})"); }, [](auto& d) { update(d, R"({"archived":true})"); },
       R"({"archived":true,"title":"old"})"},
      {"the same field written after the run keeps the later value",
       [](auto& d) { upsert(d, R"({"title":"old"})"); }, [](auto& d) { update(d, R"({"title":"run"})"); },
       [](auto& d) { update(d, R"({"title":"later"})"); }, R"({"title":"later"})"},
      {"a delete gives the row back", [](auto& d) { upsert(d, R"({"title":"old"})"); }, remove, nothing,
       R"({"title":"old"})"},
      {"several writes of one run all go", [](auto& d) { upsert(d, R"({"title":"old"})"); },
       [](auto& d) {
         update(d, R"({"title":"one"})");
         update(d, R"({"title":"two","archived":true})");
       },
       nothing, R"({"title":"old"})"},
      {"a row the run created and another write upserted keeps the other's fields", nothing,
       [](auto& d) { upsert(d, R"({"title":"run"})"); }, [](auto& d) { upsert(d, R"({"archived":true})"); },
       R"({"archived":true})"},
  };
  for (const bool local_only : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (local_only ? " (local only)" : " (queued)"));
      ManualWall wall;
      RegistryDoc doc("dev", wall.clock());
      doc.set_local_only(local_only);
      c.before(doc);
      WriteRecord record;
      doc.record_writes(&record);
      c.run(doc);
      doc.record_writes(nullptr);
      c.after(doc);
      const auto revision = doc.revision();
      doc.take_back(record);
      EXPECT_EQ(view(doc, "c1"), c.expected);
      EXPECT_GT(doc.revision(), revision);
      // What the room or the next start sees agrees with the readers.
      auto reloaded = load_registry_snapshot(doc.snapshot_text(), "dev", wall.clock());
      ASSERT_TRUE(reloaded);
      EXPECT_EQ(view(*reloaded, "c1"), c.expected);
    }
  }
}

// The titles the taken batches write to "c1", in order.
std::string sent_titles(const std::vector<PendingBatch>& batches) {
  std::string out;
  for (const auto& batch : batches)
    for (const auto& op : batch.ops)
      if (op.set && op.set->contains("title")) out += op.set->at("title").as_string() + ";";
  return out;
}

TEST(TakeBack, ARecordedWriteLeavesForTheRoomOnlyOnceSettledAndATakenBackOneNever) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "settled" : "taken back");
    ManualWall wall;
    RegistryDoc doc("dev", wall.clock());
    auto signals = std::make_shared<RegistrySignals>();
    auto nudge = rt::nudge_channel();
    signals->unsent = nudge.sender;
    doc.attach_signals(signals);
    upsert(doc, R"({"title":"before"})");
    WriteRecord record;
    doc.record_writes(&record);
    update(doc, R"({"title":"run"})");
    doc.record_writes(nullptr);
    update(doc, R"({"title":"after"})");
    // The write before goes; the recorded one waits, and the one behind it
    // waits with it.
    EXPECT_EQ(sent_titles(doc.take_unsent_batches()), "before;");
    EXPECT_TRUE(doc.take_unsent_batches().empty());
    while (nudge.receiver.try_take()) {
    }
    if (kept) doc.settle(record);
    else doc.take_back(record);
    // Either way the client is woken for what waited.
    EXPECT_TRUE(nudge.receiver.try_take());
    EXPECT_EQ(sent_titles(doc.take_unsent_batches()), kept ? "run;after;" : "after;");
    EXPECT_EQ(view(doc, "c1"), R"({"title":"after"})");
  }
}

TEST(TakeBack, LeavesBatchesAlreadyWithTheRoomAndAnEmptyRecordChangesNothing) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  WriteRecord record;
  doc.record_writes(&record);
  upsert(doc, R"({"title":"sent"})");
  doc.record_writes(nullptr);
  doc.settle(record);
  ASSERT_EQ(doc.take_unsent_batches().size(), 1u);
  doc.take_back(record);
  EXPECT_EQ(view(doc, "c1"), R"({"title":"sent"})");

  const auto revision = doc.revision();
  doc.take_back(WriteRecord{});
  EXPECT_EQ(doc.revision(), revision);
}

TEST(TakeBack, ARowTakenBackIsListedAmongTheRowsStoredSince) {
  // Local-only: writes fold into the stored rows, so readers keeping
  // decoded copies learn of the taking back only from this history.
  const std::vector<Case> cases{
      {"a created row goes", nothing, [](auto& d) { upsert(d, R"({"title":"new"})"); }, nothing, "none"},
      {"an update gives back the value it replaced", [](auto& d) { upsert(d, R"({"title":"old"})"); },
       [](auto& d) { update(d, R"({"title":"new"})"); }, nothing, R"({"title":"old"})"},
      {"a delete gives the row back", [](auto& d) { upsert(d, R"({"title":"old"})"); }, remove, nothing,
       R"({"title":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWall wall;
    RegistryDoc doc("dev", wall.clock());
    doc.set_local_only(true);
    c.before(doc);
    WriteRecord record;
    doc.record_writes(&record);
    c.run(doc);
    doc.record_writes(nullptr);
    const auto cursor = doc.row_write_cursor();
    doc.take_back(record);
    auto since = doc.rows_stored_since(cursor, "chats");
    ASSERT_TRUE(since.has_value());
    EXPECT_EQ(std::vector<std::string>(since->begin(), since->end()), std::vector<std::string>{"c1"});
    EXPECT_EQ(view(doc, "c1"), c.expected);
  }
}

}  // namespace
}  // namespace tessarin::registry
