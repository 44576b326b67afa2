/*
 * Checks how registry rows, clocks and operation words are read from JSON and written back.
 * Snapshots may hold a record as an object with named fields or as an array in a fixed field
 * order, and both must give equal values. Most tests parse text to a JSON value with `parse` and
 * pass it to `read_snapshot`, while some go straight from text through `json::read`. The exact
 * error texts and the exact written form are part of what is checked.
 */
#include "proto/registry_records.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

// Dereferences the result unchecked, so it suits only text that is valid JSON; the reading errors
// below concern its shape, not its syntax.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(RegistryRows, DefaultsAndBothForms) {
  // The order here is also that of the array form: kind, id, seq, deleted, deletion clock, fields,
  // clocks.
  RegistryRow minimal{"chats", "c1", 0, false, std::nullopt, {}, {}};
  // Only kind and id are required. An array may stop after them, an unknown key such as `x` is
  // ignored, and a null `delHlc` reads the same as an absent one.
  for (std::string_view text : {R"({"kind":"chats","id":"c1"})", R"(["chats","c1"])", R"({"id":"c1","kind":"chats","x":[1]})",
                                R"({"kind":"chats","id":"c1","delHlc":null})", R"(["chats","c1",0,false,null])"}) {
    auto row = RegistryRow::read_snapshot(parse(text));
    ASSERT_TRUE(row.has_value()) << text << ": " << row.error().message();
    EXPECT_EQ(*row, minimal) << text;
  }
  // The keys come in the reverse of the field order, which must make no difference to an object.
  auto full = RegistryRow::read_snapshot(parse(
      R"({"clocks":{"title":"0000000000005-000001-d"},"fields":{"title":"T","n":[1]},"delHlc":"h","deleted":true,"seq":9,"id":"c2","kind":"chats"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->seq, 9u);
  EXPECT_TRUE(full->deleted);
  EXPECT_EQ(full->del_hlc, "h");
  ASSERT_EQ(full->fields.size(), 2u);
  EXPECT_EQ(full->fields.at("title"), json::Value("T"));
  EXPECT_EQ(full->clocks.at("title"), "0000000000005-000001-d");
  // What is written reads back the same.
  EXPECT_EQ(json::read<RegistryRow>(std::string_view(json::write(*full))), *full);
}

// A row's clocks of one text share one copy, read or copied, and still
// order and compare by their text.
TEST(RegistryRows, EqualClocksShareOneCopy) {
  auto row = RegistryRow::read_snapshot(parse(
      R"({"kind":"chats","id":"c1","clocks":{"a":"0000000000005-000001-d","b":"0000000000005-000001-d","c":"0000000000004-000009-d"}})"));
  ASSERT_TRUE(row.has_value());
  // Comparing the addresses of the strings, not their text, is what proves the sharing. `c` holds
  // another text and so must have another address.
  EXPECT_EQ(&row->clocks.at("a").str(), &row->clocks.at("b").str());
  EXPECT_NE(&row->clocks.at("a").str(), &row->clocks.at("c").str());
  // Built apart from the row, so the comparisons below can only rest on its text. It sorts after
  // `c` because the padded `5` beats `4` before the counters, 1 and 9, are reached.
  const Stamp made(std::string("0000000000005-000001-d"));
  const Stamp copy = row->clocks.at("a");
  EXPECT_EQ(&copy.str(), &row->clocks.at("a").str());
  EXPECT_EQ(made, row->clocks.at("b"));
  EXPECT_GT(made, row->clocks.at("c"));
  EXPECT_LT(std::string("0000000000004-000009-d"), made);
  EXPECT_EQ(json::write(*row),
            R"({"kind":"chats","id":"c1","seq":0,"deleted":false,"fields":{},)"
            R"("clocks":{"a":"0000000000005-000001-d","b":"0000000000005-000001-d","c":"0000000000004-000009-d"}})");
}

TEST(RegistryRows, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The array error names all 7 elements although two are enough to succeed. Numbers and strings
  // are not converted into each other, in either direction.
  const Case cases[] = {
      {R"({"id":"c1"})", "missing field `kind`"},
      {R"({"kind":"chats"})", "missing field `id`"},
      {R"(["chats"])", "invalid length 1, expected struct RegistryRow with 7 elements"},
      {R"({"kind":"chats","id":"c1","seq":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"kind":"chats","id":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto row = RegistryRow::read_snapshot(parse(c.text));
    ASSERT_FALSE(row.has_value()) << c.text;
    EXPECT_EQ(row.error().message(), c.error) << c.text;
  }
  // A repeated key is an error; neither the first nor the last value silently wins.
  auto repeated = json::read<RegistryRow>(std::string_view(R"({"kind":"chats","id":"a","id":"b"})"));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message(), "duplicate field `id`");

  // One bad row fails the whole list.
  auto rows = RegistryRow::read_snapshot_rows(parse(R"([{"kind":"chats","id":"a"},["chats"]])"));
  ASSERT_FALSE(rows.has_value());
  // Object and array rows may be mixed in one list; the third array element is the sequence
  // number.
  auto good = RegistryRow::read_snapshot_rows(parse(R"([{"kind":"chats","id":"a"},["spaces","b",3]])"));
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].seq, 3u);
}

TEST(RegistryRows, FieldPositions) {
  // These positions match the array form. 7 stands for a key that is no field, and `del_hlc` is
  // one of those, since only the spelling `delHlc` is known.
  const std::pair<std::string_view, int> keys[] = {{"kind", 0},   {"id", 1},     {"seq", 2}, {"deleted", 3},
                                                   {"delHlc", 4}, {"fields", 5}, {"clocks", 6}, {"del_hlc", 7},
                                                   {"", 7}};
  for (auto [key, position] : keys) EXPECT_EQ(RegistryRow::visit_field(key), position) << key;
}

TEST(RegistryRows, WrittenFormIsTheSnapshotForm) {
  // Fields and clocks come out in name order whatever order the frame gave;
  // an absent deletion clock is left out, never written as null.
  auto row = json::read<RegistryRow>(std::string_view(
      R"({"kind":"chats","id":"c1","fields":{"title":"T","archived":false},"clocks":{"title":"t2","archived":"t1"}})"));
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(json::write(*row),
            R"({"kind":"chats","id":"c1","seq":0,"deleted":false,"fields":{"archived":false,"title":"T"},)"
            R"("clocks":{"archived":"t1","title":"t2"}})");
  // Empty `fields` and `clocks` are still written as `{}`; only the deletion clock can be left
  // out.
  RegistryRow tombstone{"chats", "c2", 4, true, "h", {}, {}};
  EXPECT_EQ(json::write(tombstone), R"({"kind":"chats","id":"c2","seq":4,"deleted":true,"delHlc":"h","fields":{},"clocks":{}})");
}

TEST(HlcClocks, Reading) {
  auto clock = HlcClock::read_snapshot(parse(R"({"last_ms": 5, "counter": 2})"));
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ(*clock, (HlcClock{5, 2}));
  EXPECT_EQ(*HlcClock::read_snapshot(parse("[5,2]")), (HlcClock{5, 2}));
  auto missing = HlcClock::read_snapshot(parse(R"({"last_ms": 5})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `counter`");
  // Unlike a row, a clock has no defaults, so its array needs both elements.
  auto short_array = HlcClock::read_snapshot(parse("[5]"));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message(), "invalid length 1, expected struct HlcClock with 2 elements");
  // 4294967296 is 2^32, one more than an unsigned 32-bit counter holds.
  EXPECT_FALSE(HlcClock::read_snapshot(parse(R"({"last_ms": 5, "counter": 4294967296})")).has_value());
  // The milliseconds are the clock's own signed count: whatever a replica
  // saved reads back, and nothing it cannot hold is taken.
  EXPECT_EQ(*HlcClock::read_snapshot(parse(R"({"last_ms": -5, "counter": 0})")), (HlcClock{-5, 0}));
  EXPECT_EQ(json::write(HlcClock{-5, 0}), R"({"last_ms":-5,"counter":0})");
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value.
  auto too_far = HlcClock::read_snapshot(parse(R"({"last_ms": 9223372036854775808, "counter": 0})"));
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(RowOps, OperationWords) {
  EXPECT_EQ(row_op::read_op(parse(R"("upsert")")), RowOpKind::Upsert);
  EXPECT_EQ(row_op::read_op(parse(R"("update")")), RowOpKind::Update);
  EXPECT_EQ(row_op::read_op(parse(R"("delete")")), RowOpKind::Delete);
  // Pins the numeric value, so reordering the enumerators fails here even though the words still
  // read correctly.
  EXPECT_EQ(static_cast<int>(*row_op::read_op(parse(R"("delete")"))), 2);
  // A variant may also come as an object with the word as its one key and null as the value.
  EXPECT_EQ(row_op::read_op(parse(R"({"upsert":null})")), RowOpKind::Upsert);
  auto unknown = row_op::read_op(parse(R"("remove")"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown variant `remove`, expected one of `upsert`, `update`, `delete`");
}

}  // namespace
