// A large snapshot read in pieces on several threads reads as the whole
// text does, and any text the pieces cannot be trusted with is read whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/runtime/parallel.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/snapshot_pieces.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;
using testing::stamp;

// A replica's state of `count` chat rows of about a kilobyte each, with
// `row_fields` as every row's extra fields, and one queued batch.
PersistedState state_of(std::size_t count, std::string_view row_fields) {
  PersistedState state{.v = 1, .resync_epoch = 1, .device_id = "dev", .server_seq = 9, .gc_floor = 2,
                       .clock = {.last_ms = 5000, .counter = 1}, .local_writes = true};
  for (std::size_t i = 0; i < count; ++i) {
    auto set = fields(row_fields);
    set.insert_or_assign("title", json::Value(fmt::format("chat {} {}", i, std::string(800, 'x'))));
    state.rows.push_back(RegistryRow{.kind = "chats", .id = fmt::format("c{:05}", i), .seq = i, .deleted = i % 7 == 0,
                                     .del_hlc = {}, .fields = std::move(set),
                                     .clocks = {{"title", stamp(static_cast<std::int64_t>(i) + 1)}}});
  }
  state.pending.push_back(PendingBatch{
      .batch = "b-1",
      .ops = {testing::op("chats", "c1", RowOpKind::Update, stamp(6000), fields(R"({"rows":[{"kind":"x"}]})"))}});
  return state;
}

bool spreads() { return rt::parallel_threads(8) >= 2; }

TEST(RegistrySnapshotPieces, ReadsAsTheWholeTextDoes) {
  struct Case {
    const char* name;
    std::string_view row_fields;
  };
  // The second puts the seam between two rows inside every row: a cut may
  // land there, and must then be caught.
  const Case cases[] = {
      {"plain rows", R"({"spaceId":"s"})"},
      {"rows holding the seam", R"({"items":[{"kind":"a"},{"kind":"b"}],"o":{"rows":[1]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = json::write(state_of(3000, c.row_fields));
    ASSERT_GT(text.size(), 4 * snapshot_piece_bytes);
    auto whole = json::read<PersistedState>(text);
    ASSERT_TRUE(whole) << whole.error().message();
    auto pieces = read_snapshot_in_pieces(text);
    if (std::string_view(c.name) == "plain rows" && spreads()) EXPECT_TRUE(pieces);
    if (pieces) {
      EXPECT_EQ(pieces->rows, whole->rows);
      EXPECT_EQ(pieces->pending, whole->pending);
      EXPECT_EQ(pieces->clock, whole->clock);
      EXPECT_EQ(pieces->server_seq, whole->server_seq);
      EXPECT_EQ(pieces->device_id, whole->device_id);
    }
    ManualWall wall;
    auto loaded = load_registry_snapshot(text, "dev", wall.clock());
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->tables().at("chats").size(), 3000u);
    EXPECT_EQ(loaded->tables().at("chats").at("c02999"), whole->rows.back());
    EXPECT_EQ(loaded->pending().size(), 1u);
  }
}

TEST(RegistrySnapshotPieces, TextsReadWhole) {
  const auto good = json::write(state_of(3000, "{}"));
  // A row in the middle that does not read fails the load as it does read whole.
  auto damaged = good;
  const std::string_view row = R"({"kind":"chats","id":"c01500")";
  const auto at = damaged.find(row);
  ASSERT_NE(at, std::string::npos);
  damaged.replace(at, row.size(), R"({"kind":"chats","idx":"c01500")");
  EXPECT_FALSE(read_snapshot_in_pieces(damaged));
  ManualWall wall;
  auto loaded = load_registry_snapshot(damaged, "dev", wall.clock());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "json: missing field `id`");

  // Small, or laid out otherwise than the writer lays it out: read whole.
  EXPECT_FALSE(read_snapshot_in_pieces(json::write(state_of(10, "{}"))));
  auto reordered = json::parse(good);
  ASSERT_TRUE(reordered);
  json::Object moved;
  for (auto& m : reordered->as_object().entries)
    if (m.key == "pending") moved.entries.insert(moved.entries.begin(), m);
    else moved.entries.push_back(m);
  const auto pending_first = json::write(json::Value(std::move(moved)));
  EXPECT_FALSE(read_snapshot_in_pieces(pending_first));
  auto read_back = load_registry_snapshot(pending_first, "dev", wall.clock());
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(read_back->tables().at("chats").size(), 3000u);
}

}  // namespace
}  // namespace tessarin::registry
