/*
 * Holds the write and read paths of the registry replica. Writes become stamped row operations and
 * meet in push_batches, which either queues them in pending_ for the room or, in local-only mode,
 * folds them straight into tables_. Reads never change the stored rows: they copy a row and fold
 * the queued operations over it, so a write shows at once, before the room has it. Paths that
 * change several things raise revision_ first and notify once the change is in place.
 */
#include "doc/registry/doc.hpp"

#include <algorithm>

#include "base/log/log.hpp"

#include "doc/registry/apply.hpp"
#include "doc/registry/compaction_memo.hpp"
#include "doc/registry/decoded_chat_rows.hpp"
#include "doc/registry/signals.hpp"

namespace tessarin::registry {

constexpr std::string_view log_target = "tessarin_doc::registry";

RegistryDoc::RegistryDoc(std::string device_id, const rt::Clock& clock)
    : device_id_(std::move(device_id)), clock_(clock), decoded_chats_(std::make_unique<DecodedChatRows>()) {}
// Defaulted here and not in the header, which only declares the types behind two unique_ptr
// members; destroying those needs the complete types.
RegistryDoc::RegistryDoc(RegistryDoc&&) noexcept = default;
RegistryDoc& RegistryDoc::operator=(RegistryDoc&&) noexcept = default;
RegistryDoc::~RegistryDoc() = default;

void RegistryDoc::attach_signals(std::shared_ptr<RegistrySignals> signals) { signals_ = std::move(signals); }

void RegistryDoc::bump_revision() {
  ++revision_;
  notify_revision();
}

void RegistryDoc::notify_revision() {
  if (signals_ && signals_->revision) signals_->revision->send(revision_);
}

// While a record is attached, the stamp goes into both sets: the record uses it to find its writes
// again, and unsettled_ holds back the batches that carry it.
std::string RegistryDoc::next_hlc() {
  std::string stamp = clock_.next(device_id_);
  if (record_) {
    record_->stamps.insert(stamp);
    unsettled_.insert(stamp);
  }
  return stamp;
}

// Goes through row_value, so a missing or deleted row leaves the clock as it is, as does a stamp
// that does not parse.
void RegistryDoc::observe_row_clock(std::string_view table, std::string_view id) {
  auto row = row_value(table, id);
  if (!row) return;
  auto newest = newest_clock(*row);
  if (!newest) return;
  if (auto reading = parse_clock_reading(*newest)) clock_.observe(*reading);
}

void RegistryDoc::queue_row_op(std::string table, std::string id, RowOpKind op, FieldMap set) {
  RowOp row_op{.kind = std::move(table), .id = std::move(id), .op = op, .set = std::move(set), .hlc = next_hlc(),
               .clocks = std::nullopt};
  std::vector<RowOp> ops;
  ops.push_back(std::move(row_op));
  push_batches(std::move(ops));
}

// With no rows a stamp is still drawn, but push_batches returns early and the revision stays.
void RegistryDoc::queue_row_deletes(const std::vector<std::pair<std::string, std::string>>& rows) {
  const std::string stamp = next_hlc();
  std::vector<RowOp> ops;
  ops.reserve(rows.size());
  for (const auto& [table, id] : rows)
    ops.push_back(RowOp{.kind = table, .id = id, .op = RowOpKind::Delete, .set = std::nullopt, .hlc = stamp,
                        .clocks = std::nullopt});
  push_batches(std::move(ops));
}

// Operations must arrive stamped, since only the batch ids get their stamps here. 900 operations
// become batches of 400, 400 and 100, in the order given.
void RegistryDoc::push_batches(std::vector<RowOp> ops) {
  if (ops.empty()) return;
  ++revision_;
  if (local_only_) {
    local_writes_ = true;
    for (const auto& op : ops) apply_local_op(op);
    notify_revision();
    return;
  }
  for (std::size_t begin = 0; begin < ops.size(); begin += max_batch_ops) {
    const std::size_t end = std::min(ops.size(), begin + max_batch_ops);
    PendingBatch batch{.batch = "b-" + next_hlc(), .ops = {}, .in_flight = false};
    batch.ops.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) batch.ops.push_back(std::move(ops[i]));
    pending_.push_back(std::move(batch));
  }
  // Compaction runs before the nudge, so that the client woken by it finds the merged queue.
  compact_pending_batches();
  notify_revision();
  if (signals_ && signals_->unsent) signals_->unsent->nudge();
}

void RegistryDoc::apply_local_op(const RowOp& op) {
  const RegistryRow* current = stored_row(op.kind, op.id);
  // Works on a copy of the stored row. An operation that changes nothing is not stored, so neither
  // the write log nor an attached record notes it.
  auto result = apply_row_op(current ? std::optional<RegistryRow>(*current) : std::nullopt, op);
  if (result.row && result.changed) store_row(std::move(*result.row));
}

void RegistryDoc::store_row(RegistryRow row) {
  written_.record(row.kind, row.id);
  // Only the first replacement is noted, so the record keeps the row as it stood before the run; a
  // row that did not exist is noted as none. This must come before the insert below, which
  // overwrites the old row.
  if (record_ && !record_->rows.contains({row.kind, row.id})) {
    const RegistryRow* before = stored_row(row.kind, row.id);
    record_->rows.emplace(std::pair{row.kind, row.id}, before ? std::optional<RegistryRow>(*before) : std::nullopt);
  }
  // A row stays long after it is written: its clocks keep no spare room.
  row.clocks.shrink_to_fit();
  auto& table = tables_[row.kind];
  // The key is a copy because the row it comes from is moved in the same call.
  std::string id = row.id;
  table.insert_or_assign(std::move(id), std::move(row));
}

// Null for an unknown table as well as an unknown id. The pointer looks into tables_, so it must
// not be kept across a re-seed that replaces the tables.
const RegistryRow* RegistryDoc::stored_row(std::string_view table, std::string_view id) const {
  auto t = tables_.find(std::string(table));
  if (t == tables_.end()) return nullptr;
  auto r = t->second.find(std::string(id));
  return r == t->second.end() ? nullptr : &r->second;
}

std::optional<RegistryRow> RegistryDoc::folded_row(std::string_view table, std::string_view id) const {
  std::optional<RegistryRow> row;
  if (const RegistryRow* stored = stored_row(table, id)) row = *stored;
  // In-flight batches count too: they stay in pending_ until they are acknowledged or dropped.
  // Oldest first, so later operations fold over earlier ones.
  for (const auto& batch : pending_)
    for (const auto& op : batch.ops)
      if (op.id == id && op.kind == table) fold_row_op(row, op);
  return row;
}

std::optional<RegistryRow> RegistryDoc::row_value(std::string_view table, std::string_view id) const {
  auto row = folded_row(table, id);
  if (!row || row->deleted) return std::nullopt;
  return row;
}

bool RegistryDoc::row_exists(std::string_view table, std::string_view id) const {
  return row_value(table, id).has_value();
}

std::vector<RegistryRow> RegistryDoc::table_rows(std::string_view table) const {
  std::vector<std::string> ids;
  const RowMap* stored = nullptr;
  if (auto t = tables_.find(std::string(table)); t != tables_.end()) {
    stored = &t->second;
    ids.reserve(stored->size());
    for (const auto& [id, row] : *stored) ids.push_back(id);
  }
  // One walk of the queue, grouping this table's operations by row id.
  std::unordered_map<std::string_view, std::vector<const RowOp*>> queued;
  // The map's keys and pointers look into pending_, which must not change until the rows below are
  // folded.
  for (const auto& batch : pending_)
    for (const auto& op : batch.ops) {
      if (op.kind != table) continue;
      auto [it, first] = queued.try_emplace(op.id);
      // Adds an id only the queue knows, and only once: stored a and b with queued writes to b, c
      // and c give the ids a, b, c.
      if (first && (!stored || !stored->contains(op.id))) ids.push_back(op.id);
      it->second.push_back(&op);
    }
  std::vector<RegistryRow> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    std::optional<RegistryRow> row;
    if (stored)
      if (auto r = stored->find(id); r != stored->end()) row = r->second;
    if (auto q = queued.find(id); q != queued.end())
      for (const RowOp* op : q->second) fold_row_op(row, *op);
    if (row && !row->deleted) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<PendingBatch> RegistryDoc::take_unsent_batches() {
  std::vector<PendingBatch> taken;
  for (auto& batch : pending_) {
    if (batch.in_flight) continue;
    // A write not yet settled may still be taken back: it stays here, and
    // the batches behind it wait with it so that they go out in order.
    if (holds_unsettled(batch)) break;
    // Marked before copying, so the copy handed out says in flight as well. The original stays
    // queued, so reads still see its writes.
    batch.in_flight = true;
    taken.push_back(batch);
  }
  // The memo describes the unsent tail, which has just lost these batches.
  if (!taken.empty()) forget_compaction();
  return taken;
}

void RegistryDoc::drop_batch(std::string_view batch) {
  const auto before = pending_.size();
  std::erase_if(pending_, [&](const PendingBatch& b) { return b.batch == batch; });
  // An unknown id changes nothing, so watchers are not woken for it.
  if (pending_.size() != before) {
    forget_compaction();
    bump_revision();
  }
}

void RegistryDoc::forget_compaction() { memo_.reset(); }

void RegistryDoc::set_local_only(bool on) {
  local_only_ = on;
  if (on) {
    if (pending_.empty()) return;
    auto batches = std::move(pending_);
    // A moved-from deque has no promised content, so it is emptied explicitly.
    pending_.clear();
    forget_compaction();
    std::size_t ops = 0;
    for (const auto& b : batches) ops += b.ops.size();
    LOG_INFO(log_target, "registry: folded queued writes into the local-only replica",
             {"batches", batches.size()}, {"ops", ops});
    ++revision_;
    local_writes_ = true;
    for (const auto& b : batches)
      for (const auto& op : b.ops) apply_local_op(op);
    notify_revision();
    return;
  }
  // Leaving local-only mode without local writes queues nothing. Otherwise every stored row is
  // queued, not just the changed ones, because the flag does not say which they were. local_only_
  // is already off by then, so push_batches takes the queueing path.
  if (!local_writes_) return;
  local_writes_ = false;
  std::vector<RowOp> ops;
  for (const auto& [name, table] : tables_)
    for (const auto& [id, row] : table) ops.push_back(row_op_from_local_write(row));
  push_batches(std::move(ops));
}

// A partial re-seed only stores the rows sent. A full one compares `seq` with the old server_seq_,
// so that field must not be moved before the branch. In local-only mode the requeued operations
// are applied to the rows instead of queued.
ReseedOutcome RegistryDoc::queue_reseed(std::uint64_t seq, bool full, std::uint64_t gc_floor,
                                        std::vector<RegistryRow> rows) {
  ++revision_;
  if (!full) {
    for (auto& row : rows) store_row(std::move(row));
    server_seq_ = seq;
    gc_floor_ = gc_floor;
    notify_revision();
    return ReseedOutcome::Stored;
  }
  std::vector<RowOp> ops;
  ReseedOutcome outcome = ReseedOutcome::Requeued;
  // With 9 taken from the room and a re-seed at 5, all held rows are turned into operations first;
  // storing the room's rows before that would overwrite versions the room may lack.
  if (seq < server_seq_) {
    // The room knows less than this replica took from it: everything held
    // here goes back to the room.
    for (const auto& [name, table] : tables_)
      for (const auto& [id, row] : table) ops.push_back(row_op_from_local_write(row));
    for (auto& row : rows) store_row(std::move(row));
  } else {
    TableMap fresh;
    for (auto& row : rows) {
      auto& table = fresh[row.kind];
      std::string id = row.id;
      table.insert_or_assign(std::move(id), std::move(row));
    }
    // Rows the room did not send are queued back to it: holding a and b when only a was sent
    // queues b. A table it did not send at all goes back whole.
    for (const auto& [name, table] : tables_) {
      auto sent = fresh.find(name);
      for (const auto& [id, row] : table)
        if (sent == fresh.end() || !sent->second.contains(id)) ops.push_back(row_op_from_local_write(row));
    }
    tables_ = std::move(fresh);
    // The tables were swapped without store_row, so the log cannot tell which rows changed;
    // readers asking for rows since an earlier point must read the whole table.
    written_.forget_all();
    if (ops.empty()) outcome = ReseedOutcome::Replaced;
  }
  server_seq_ = seq;
  gc_floor_ = gc_floor;
  notify_revision();
  push_batches(std::move(ops));
  return outcome;
}

void push_migration_write(std::vector<RowOp>& writes, std::string table, std::string id, std::int64_t time_ms,
                          FieldMap set) {
  // The stamp carries the given time and not the present one, so under the last-writer rule a
  // field written later wins over the migration. It bypasses next_hlc, so no record notes it.
  writes.push_back(RowOp{.kind = std::move(table), .id = std::move(id), .op = RowOpKind::Upsert,
                         .set = std::move(set), .hlc = format_clock_text(std::max<std::int64_t>(time_ms, 1), 0, "migration"),
                         .clocks = std::nullopt});
}

}  // namespace tessarin::registry
