/*
 * Turns an old workspace document into records, and those records into upserts for a new replica.
 * read_legacy_workspace is lenient: a root or row that does not read is left out.
 * legacy_migration_writes is strict: one chat config that does not read stops the list, and
 * migrate_legacy_workspace then queues nothing. Stamps come from the records' own times and the
 * lists are sorted, so the same document gives the same writes in the same order.
 */
#include "engine/workspace/legacy_workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace_host";

// Reads every row of the root map `container` with `read`, skipping (and
// reporting) what does not read; sorted stably by `key`.
template <class Record, class Read, class Key>
std::vector<Record> read_container(const crdt::Document& doc, std::string_view container, Read read, Key key) {
  std::vector<Record> records;
  auto value = doc.deep_value(crdt::Document::root(container, crdt::ContainerType::map));
  if (!value) return records;
  const auto json = doc::doc_value_to_json(*value);
  if (json.kind() != json::Kind::Object) return records;
  for (const auto& [row_key, row] : json.as_object().entries) {
    auto record = read(row);
    if (!record) {
      LOG_WARN(log_target, "skipping malformed workspace row", {"container", container}, {"row", row_key},
               {"error", record.error().message()});
      continue;
    }
    records.push_back(std::move(*record));
  }
  // Sorting takes the map's iteration order out of the result; rows with equal keys stay in the
  // order they were read.
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record& a, const Record& b) { return key(a) < key(b); });
  return records;
}

// The record's newest time; 1 when it has none (or none after 1970-01-01
// 00:00:00.001), so that every migration stamp is a valid clock.
std::int64_t newest_ms(std::initializer_list<std::optional<std::int64_t>> times) {
  // Starting at 1 sets the floor: an absent time and 1700 give 1700, while 0 and an absent time
  // give 1.
  std::int64_t newest = 1;
  for (const auto& t : times)
    if (t) newest = std::max(newest, *t);
  return newest;
}

registry::FieldMap field_map(json::Value object) {
  registry::FieldMap set;
  // object is held by value so that keys and values can be moved out of it; it must be a JSON
  // object. For a repeated key the last value wins.
  for (auto& member : object.as_object().entries) set.insert_or_assign(std::move(member.key), std::move(member.value));
  return set;
}

// A chat row without the fields that belong to this device's chat rooms,
// its configuration in the form this engine writes.
Result<registry::FieldMap> chat_fields(const registry::RawChat& chat) {
  auto set = field_map(json::to_value(chat));
  set.erase("roomGen");
  set.erase("sourceContext");
  if (chat.config) {
    // Reading the config and writing it again replaces the raw form that to_value gave; a chat
    // without a config skips this.
    auto config = json::read<doc::ChatConfig>(*chat.config);
    if (!config) return fail("chat " + chat.id + " config: " + config.error().message());
    set.insert_or_assign("config", json::to_value(*config));
  }
  return set;
}

}  // namespace

LegacyWorkspace read_legacy_workspace(const crdt::Document& doc) {
  // The explicit return type hands the sort a reference; without it each comparison would copy two
  // ids.
  const auto by_id = [](const auto& r) -> const std::string& { return r.id; };
  LegacyWorkspace legacy;
  legacy.devices = read_container<registry::RawDevice>(doc, "devices", registry::read_device_row, by_id);
  legacy.spaces = read_container<registry::RawSpace>(doc, "spaces", registry::read_space_row, by_id);
  legacy.chats = read_container<registry::RawChat>(doc, "chats", registry::read_chat_row, by_id);
  legacy.sessions = read_container<registry::RawSession>(
      doc, "sessions", registry::read_session_row,
      [](const registry::RawSession& s) -> const std::string& { return s.chat_id; });
  return legacy;
}

Result<std::vector<registry::RowOp>> legacy_migration_writes(const LegacyWorkspace& legacy) {
  std::vector<registry::RowOp> writes;
  writes.reserve(legacy.devices.size() + legacy.spaces.size() + legacy.chats.size() + legacy.sessions.size());
  for (const auto& d : legacy.devices)
    registry::push_migration_write(writes, "devices", d.id, newest_ms({d.created_at, d.last_seen_at}),
                                   field_map(json::to_value(d)));
  for (const auto& s : legacy.spaces)
    registry::push_migration_write(writes, "spaces", s.id, newest_ms({s.created_at, s.git_checked_at}),
                                   field_map(json::to_value(s)));
  for (const auto& c : legacy.chats) {
    auto set = chat_fields(c);
    // The writes gathered so far are dropped with the vector, so the caller gets the whole
    // workspace or an error.
    if (!set) return std::unexpected(set.error());
    registry::push_migration_write(writes, "chats", c.id, newest_ms({c.created_at, c.last_message_at, c.last_seen_at}),
                                   std::move(*set));
  }
  for (const auto& s : legacy.sessions)
    registry::push_migration_write(writes, "sessions", s.chat_id, newest_ms({s.started_at, s.updated_at}),
                                   field_map(json::to_value(s)));
  return writes;
}

void migrate_legacy_workspace(const LegacyWorkspace& legacy, registry::RegistryDoc& replica) {
  auto writes = legacy_migration_writes(legacy);
  if (!writes) {
    LOG_WARN(log_target, "workspace migration seed failed", {"error", writes.error().message()});
    return;
  }
  const std::size_t rows = writes->size();
  // Each pass takes the rows from begin up to, but not including, end: with a limit of 100, 250
  // rows would go as 0 to 100, 100 to 200 and 200 to 250. With no rows the loop does not run and
  // the log reports 0.
  for (std::size_t begin = 0; begin < rows; begin += registry::max_batch_ops) {
    const std::size_t end = std::min(rows, begin + registry::max_batch_ops);
    // The operations are moved out, but writes keeps its size, so the later ranges stay valid.
    replica.push_batches(std::vector<registry::RowOp>(std::make_move_iterator(writes->begin() + begin),
                                                      std::make_move_iterator(writes->begin() + end)));
  }
  LOG_INFO(log_target, "migrated legacy workspace doc into the registry", {"rows", rows});
}

}  // namespace tessarin::engine::workspace
