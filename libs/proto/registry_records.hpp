// The registry records shared by the replica and the sync side: a replicated
// row (as the replica stores and snapshots it, and as sync frames carry it),
// the replica's hybrid logical clock, and the operation word of a queued row
// operation. One declaration each, so the snapshot and the frames cannot
// drift apart.
//
// Readers accept the object form (keys in any order, unknown keys skipped, a
// repeated key refused when reading from text) and the array form (values in
// position order). Pure functions over plain records, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::proto {

// Field name -> value, and field name -> clock. Both are kept in name
// order whatever order a frame gave, so a replica's rows, its snapshot and
// the row operations built from them list fields the same way.
// A clock text is held once however many fields of a row carry it: a
// write stamps every field it sets with the same clock, and a chat row has
// a clock for each of its twenty-odd fields. A stamp shares its text (its
// count kept atomically, so rows move between threads freely); copies of
// one stamp share it, and a row read from JSON shares the texts its clocks
// repeat (read_stamp), without any lock or table behind them.
class Stamp {
public:
  Stamp() = default;
  Stamp(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  Stamp(const char* text) : Stamp(std::string(text)) {}
  explicit Stamp(std::string_view text) : Stamp(std::string(text)) {}

  const std::string& str() const noexcept { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  std::size_t size() const noexcept { return str().size(); }

  friend bool operator==(const Stamp& a, const Stamp& b) noexcept { return a.text_ == b.text_ || a.str() == b.str(); }
  friend std::strong_ordering operator<=>(const Stamp& a, const Stamp& b) noexcept { return a.str() <=> b.str(); }
  friend bool operator==(const Stamp& a, const std::string& b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Stamp& a, const std::string& b) noexcept { return a.str() <=> b; }
  friend bool operator==(const Stamp& a, const char* b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Stamp& a, const char* b) noexcept { return a.str() <=> b; }

private:
  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};
// Shares the text with the last few stamps read on this thread when one of
// them holds it: a row's clocks are read one after another, and most repeat
// one of the few clocks its writes stamped.
Result<Stamp> read_stamp(std::string_view text);
inline const std::string& write_stamp(const Stamp& stamp) { return stamp.str(); }
TESSARIN_JSON_TEXT(Stamp, read_stamp, write_stamp);

using FieldMap = std::map<std::string, json::Value>;
// The clocks sit in one sorted array (a flat map): a row's clocks are many,
// each small, and a tree node apiece cost more than the clock.
using ClockMap = boost::container::flat_map<std::string, Stamp>;

// One row. A tombstone keeps kind, id, seq and del_hlc and has no fields and
// no clocks; a field may have a clock without a value (removed by a null).
struct RegistryRow {
  std::string kind;  // the table: "chats", "sessions", ...
  std::string id;
  std::uint64_t seq = 0;  // server sequence, 0 until acknowledged
  bool deleted = false;
  std::optional<std::string> del_hlc;  // left out when written without one
  FieldMap fields;
  ClockMap clocks;

  // Reads one row in either form.
  static Result<RegistryRow> read_snapshot(const json::Value& value);
  // Reads the snapshot's "rows" array; any bad row fails the whole list.
  static Result<std::vector<RegistryRow>> read_snapshot_rows(const json::Value& rows);
  // The position of a key: "kind" 0 ... "clocks" 6; any other key 7 (skipped).
  static std::uint8_t visit_field(std::string_view key);

  friend bool operator==(const RegistryRow&, const RegistryRow&) = default;
};
TESSARIN_JSON_RECORD(RegistryRow, "RegistryRow", (kind, "kind", required), (id, "id", required),
                     (seq, "seq", defaulted), (deleted, "deleted", defaulted), (del_hlc, "delHlc", default_absent),
                     (fields, "fields", defaulted), (clocks, "clocks", defaulted));

// The replica's clock as persisted (note the snake-case keys). The
// milliseconds are signed as the clock holds them, so every clock a replica
// saves reads back, even one taken from a wall clock before 1970.
struct HlcClock {
  std::int64_t last_ms = 0;
  std::uint32_t counter = 0;

  static Result<HlcClock> read_snapshot(const json::Value& value);
  friend bool operator==(const HlcClock&, const HlcClock&) = default;
};
TESSARIN_JSON_RECORD(HlcClock, "HlcClock", (last_ms, "last_ms", required), (counter, "counter", required));

enum class RowOpKind : std::uint8_t { Upsert, Update, Delete };
TESSARIN_JSON_ENUM(RowOpKind, (Upsert, "upsert"), (Update, "update"), (Delete, "delete"));

namespace row_op {
// The operation word, as a string or the one-key object form.
Result<RowOpKind> read_op(const json::Value& value);
}  // namespace row_op

}  // namespace tessarin::proto
