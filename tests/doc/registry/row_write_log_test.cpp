// The replica's history of stored rows: what a reader that keeps decoded
// copies learns from it, and every case in which it must read the whole
// table again instead.
#include <gtest/gtest.h>

#include "doc/registry/doc.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;
using testing::stamp;

RegistryRow row(std::string kind, std::string id, std::uint64_t seq = 0) {
  return RegistryRow{.kind = std::move(kind), .id = std::move(id), .seq = seq, .deleted = false, .del_hlc = {},
                     .fields = fields(R"({"a":1})"), .clocks = {{"a", stamp(1)}}};
}

std::vector<std::string> ids(const std::optional<std::vector<std::string_view>>& found) {
  EXPECT_TRUE(found.has_value());
  if (!found) return {};
  return {found->begin(), found->end()};
}

TEST(RegistryRowWrites, EveryStoreOfATableIsListedAfterTheCursor) {
  ManualWall wall;
  RegistryDoc doc("dev", wall.clock());
  doc.set_local_only(true);
  doc.store_row(row("chats", "before"));
  const auto cursor = doc.row_write_cursor();
  EXPECT_EQ(ids(doc.rows_stored_since(cursor, "chats")), std::vector<std::string>{});

  doc.store_row(row("chats", "b"));
  doc.store_row(row("spaces", "s"));
  doc.queue_row_op("chats", "a", RowOpKind::Upsert, fields(R"({"title":"x"})"));  // applied at once
  doc.store_row(row("chats", "b", 7));
  doc.queue_reseed(3, false, 0, {row("chats", "c", 3)});  // a partial re-seed stores rows
  auto tombstone = row("chats", "a");
  tombstone.deleted = true;
  doc.store_row(tombstone);
  EXPECT_EQ(ids(doc.rows_stored_since(cursor, "chats")), (std::vector<std::string>{"b", "a", "b", "c", "a"}));
  EXPECT_EQ(ids(doc.rows_stored_since(cursor, "spaces")), std::vector<std::string>{"s"});
  EXPECT_EQ(ids(doc.rows_stored_since(cursor, "devices")), std::vector<std::string>{});
  EXPECT_EQ(ids(doc.rows_stored_since(doc.row_write_cursor(), "chats")), std::vector<std::string>{});

  // Writes queued for the room are not stored rows.
  RegistryDoc synced("dev", wall.clock());
  const auto start = synced.row_write_cursor();
  synced.queue_row_op("chats", "q", RowOpKind::Upsert, fields(R"({"title":"x"})"));
  EXPECT_EQ(ids(synced.rows_stored_since(start, "chats")), std::vector<std::string>{});
}

TEST(RegistryRowWrites, AHistoryNoLongerKnownReadsAsUnknown) {
  ManualWall wall;
  struct Case {
    const char* what;
    void (*change)(RegistryDoc& doc);
  };
  const Case cases[] = {
      {"more writes than are kept",
       [](RegistryDoc& doc) {
         for (std::size_t i = 0; i <= RowWriteLog::capacity; ++i) doc.store_row(row("chats", "c" + std::to_string(i)));
       }},
      {"the room's full state replaced the tables",
       [](RegistryDoc& doc) { (void)doc.queue_reseed(9, true, 0, {row("chats", "a", 9)}); }},
      {"the replica was moved to another object",
       [](RegistryDoc& doc) { RegistryDoc moved = std::move(doc); doc = std::move(moved); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryDoc doc("dev", wall.clock());
    doc.store_row(row("chats", "a", 1));
    const auto cursor = doc.row_write_cursor();
    c.change(doc);
    EXPECT_FALSE(doc.rows_stored_since(cursor, "chats").has_value());
    // A cursor taken afterwards reads again.
    const auto fresh = doc.row_write_cursor();
    doc.store_row(row("chats", "z"));
    EXPECT_EQ(ids(doc.rows_stored_since(fresh, "chats")), std::vector<std::string>{"z"});
  }

  // The writes that are kept still read right up to the limit.
  RegistryDoc doc("dev", wall.clock());
  const auto cursor = doc.row_write_cursor();
  for (std::size_t i = 0; i < RowWriteLog::capacity; ++i) doc.store_row(row("chats", "c"));
  EXPECT_EQ(doc.rows_stored_since(cursor, "chats")->size(), RowWriteLog::capacity);

  // A cursor of another replica never reads.
  RegistryDoc other("dev", wall.clock());
  EXPECT_FALSE(doc.rows_stored_since(other.row_write_cursor(), "chats").has_value());
}

}  // namespace
}  // namespace tessarin::registry
