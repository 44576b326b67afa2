/*
 * Reads registry records from JSON through the codec's generic reader, and lets repeated clock
 * texts on one thread share a single string through read_stamp.
 */
#include "proto/registry_records.hpp"

#include <array>

#include "base/json/codec.hpp"

namespace tessarin::proto {

Result<Stamp> read_stamp(std::string_view text) {
  // The slots form a ring: next runs 0, 1, 2, 3 and wraps, so a fifth new text replaces the first.
  // Being thread_local, they need no lock.
  constexpr std::size_t kept = 4;
  thread_local std::array<Stamp, kept> recent;
  thread_local std::size_t next = 0;
  for (const auto& stamp : recent)
    if (stamp.size() == text.size() && stamp.str() == text) return stamp;
  Stamp made(text);
  recent[next++ % kept] = made;
  return made;
}

Result<RegistryRow> RegistryRow::read_snapshot(const json::Value& value) { return json::read<RegistryRow>(value); }

Result<std::vector<RegistryRow>> RegistryRow::read_snapshot_rows(const json::Value& rows) {
  return json::read<std::vector<RegistryRow>>(rows);
}

std::uint8_t RegistryRow::visit_field(std::string_view key) {
  static constexpr std::string_view keys[] = {"kind", "id", "seq", "deleted", "delHlc", "fields", "clocks"};
  for (std::uint8_t i = 0; i < std::size(keys); ++i)
    if (keys[i] == key) return i;
  return 7;
}

Result<HlcClock> HlcClock::read_snapshot(const json::Value& value) { return json::read<HlcClock>(value); }

Result<RowOpKind> row_op::read_op(const json::Value& value) { return json::read<RowOpKind>(value); }

}  // namespace tessarin::proto
