// The replica's snapshot: rows, queued batches, clock and room position as
// one JSON text (format version 1).
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/snapshot_pieces.hpp"

namespace tessarin::registry {

constexpr std::string_view log_target = "tessarin_doc::registry";

namespace {
constexpr std::uint32_t snapshot_version = 1;
// Written so that a reader can tell a snapshot whose room position is worth
// keeping from one of the format's first days.
constexpr std::uint32_t resync_epoch_value = 1;
}  // namespace

// The head comes from the record itself, written with no rows and no
// batches; the rows and batches follow one by one, straight from the tables,
// so that a save copies no row.
std::string RegistryDoc::snapshot_text(std::size_t expected_size) const {
  constexpr std::string_view empty_tail = R"([],"pending":[]})";
  const std::string head = json::write(persisted_head());
  if (!head.ends_with(empty_tail)) return json::write(persisted_state());
  std::string text;
  text.reserve(std::max(expected_size, head.size()));
  text.append(head, 0, head.size() - empty_tail.size());
  text += '[';
  bool first = true;
  for (const auto& [name, table] : tables_)
    for (const auto& [id, row] : table) {
      if (!first) text += ',';
      first = false;
      text += json::write(row);
    }
  text += R"(],"pending":[)";
  first = true;
  for (const auto& batch : pending_) {
    if (!first) text += ',';
    first = false;
    // In flight or not, a saved batch is unsent again.
    text += batch.in_flight ? json::write(PendingBatch{.batch = batch.batch, .ops = batch.ops, .in_flight = false})
                            : json::write(batch);
  }
  text += "]}";
  return text;
}

PersistedState RegistryDoc::persisted_head() const {
  PersistedState state;
  state.v = snapshot_version;
  state.resync_epoch = resync_epoch_value;
  state.device_id = device_id_;
  state.server_seq = server_seq_;
  state.gc_floor = gc_floor_;
  state.clock = clock_.state();
  state.local_writes = local_writes_;
  return state;
}

PersistedState RegistryDoc::persisted_state() const {
  PersistedState state = persisted_head();
  for (const auto& [name, table] : tables_)
    for (const auto& [id, row] : table) state.rows.push_back(row);
  state.pending.reserve(pending_.size());
  for (const auto& batch : pending_) {
    PendingBatch saved{.batch = batch.batch, .ops = batch.ops, .in_flight = false};
    state.pending.push_back(std::move(saved));
  }
  return state;
}

Result<RegistryDoc> load_registry_snapshot(std::string_view text, std::string device_id, const rt::Clock& clock) {
  // A replica of thousands of rows is read on several threads.
  auto pieces = read_snapshot_in_pieces(text);
  auto state = pieces ? Result<PersistedState>(std::move(*pieces)) : json::read<PersistedState>(text);
  if (!state) return fail(Error::json(state.error()));
  if (state->v != snapshot_version)
    return fail(Error::schema(fmt::format("unknown registry snapshot version {}", state->v)));

  RegistryDoc doc(std::move(device_id), clock);
  doc.pending_.assign(std::make_move_iterator(state->pending.begin()), std::make_move_iterator(state->pending.end()));
  doc.server_seq_ = state->resync_epoch != 0 ? state->server_seq : 0;
  doc.gc_floor_ = state->gc_floor;
  doc.clock_.restore(state->clock);
  doc.local_writes_ = state->local_writes;
  for (auto& row : state->rows) doc.store_row(std::move(row));

  std::size_t before = 0;
  for (const auto& b : doc.pending_) before += b.ops.size();
  if (doc.compact_pending_batches() > 0) {
    std::size_t after = 0;
    for (const auto& b : doc.pending_) after += b.ops.size();
    LOG_INFO(log_target, "registry: compacted queued writes on load", {"before", before},
             {"after", after}, {"batches", doc.pending_.size()});
  }
  return doc;
}

Result<void> save_registry_snapshot(const RegistryDoc& doc, const std::string& path) {
  return fs::write_file_atomic(path, doc.snapshot_text());
}

std::int64_t newest_timestamp_ms(const std::vector<std::optional<Timestamp>>& times) {
  std::optional<std::int64_t> newest;
  for (const auto& time : times)
    if (time) newest = std::max(newest.value_or(to_ms(*time)), to_ms(*time));
  return newest.value_or(1);
}

}  // namespace tessarin::registry
