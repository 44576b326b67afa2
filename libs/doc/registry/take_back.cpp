// Taking back a run of local writes that could not be kept: their
// operations leave the unsent tail, and the fields they stamped in stored
// rows (local-only mode folds writes into the rows) return to what they held.
#include <algorithm>
#include <ranges>

#include "doc/registry/doc.hpp"
#include "doc/registry/signals.hpp"

namespace tessarin::registry {

namespace {

using Stamps = std::unordered_set<std::string>;

bool written_by(const RowOp& op, const Stamps& stamps) {
  if (stamps.contains(op.hlc)) return true;
  if (op.clocks)
    for (const auto& [name, clock] : *op.clocks)
      if (stamps.contains(clock)) return true;
  return false;
}

// `op` without the fields the stamps wrote; false when nothing of it stays.
bool strip_op(RowOp& op, const Stamps& stamps) {
  if (op.op == RowOpKind::Delete) return !stamps.contains(op.hlc);
  if (!op.set) return !stamps.contains(op.hlc);
  FieldMap kept;
  ClockMap clocks;
  for (auto& [name, value] : *op.set) {
    const std::string& clock = field_clock(op, name);
    if (stamps.contains(clock)) continue;
    clocks.emplace(name, clock);
    kept.emplace(name, std::move(value));
  }
  if (kept.empty()) return op.set->empty() && !stamps.contains(op.hlc);
  if (stamps.contains(op.hlc)) {
    // What stays came from earlier writes merged into this one: the newest
    // of their stamps carries it, and none of them created the row.
    op.hlc = std::ranges::max(clocks | std::views::values);
    op.op = RowOpKind::Update;
  }
  op.set = std::move(kept);
  op.clocks = clocks_beside(std::move(clocks), op.hlc);
  return true;
}

// The row with the stamped fields back as `before` held them; none when
// nothing of it stays.
std::optional<RegistryRow> restore_row(RegistryRow row, const std::optional<RegistryRow>& before,
                                       const Stamps& stamps) {
  if (row.deleted) {
    if (row.del_hlc && stamps.contains(*row.del_hlc)) return before;
    return row;
  }
  const RegistryRow* earlier = before && !before->deleted ? &*before : nullptr;
  for (auto it = row.clocks.begin(); it != row.clocks.end();) {
    if (!stamps.contains(it->second)) {
      ++it;
      continue;
    }
    const std::string& name = it->first;
    if (earlier && earlier->clocks.contains(name)) {
      it->second = earlier->clocks.at(name);
      if (auto f = earlier->fields.find(name); f != earlier->fields.end()) row.fields.insert_or_assign(name, f->second);
      else row.fields.erase(name);
      ++it;
    } else {
      row.fields.erase(name);
      it = row.clocks.erase(it);
    }
  }
  // A row this run created, or brought back from a tombstone, and that no
  // other write touched.
  if (row.clocks.empty() && (!before || before->deleted)) return before;
  return row;
}

}  // namespace

bool RegistryDoc::holds_unsettled(const PendingBatch& batch) const {
  if (unsettled_.empty()) return false;
  return std::ranges::any_of(batch.ops, [&](const RowOp& op) { return written_by(op, unsettled_); });
}

bool RegistryDoc::stamped_unsettled(const RegistryRow& row) const {
  if (unsettled_.empty()) return false;
  if (row.deleted) return row.del_hlc && unsettled_.contains(*row.del_hlc);
  return std::ranges::any_of(row.clocks, [&](const auto& field) { return unsettled_.contains(field.second.str()); });
}

void RegistryDoc::settle(const WriteRecord& record) {
  bool released = false;
  for (const auto& stamp : record.stamps) released = unsettled_.erase(stamp) > 0 || released;
  // The batches these writes held back may go to the room now.
  if (released && !pending_.empty() && signals_ && signals_->unsent) signals_->unsent->nudge();
}

void RegistryDoc::record_writes(WriteRecord* record) {
  record_ = record;
  if (!record_ || record_->saw_unsettled) return;
  if (std::ranges::any_of(unsettled_, [&](const std::string& stamp) { return !record_->stamps.contains(stamp); }))
    record_->saw_unsettled = taken_back_;
}

void RegistryDoc::take_back(const WriteRecord& record) {
  if (record.empty()) return;
  ++taken_back_;
  WriteRecord* const recording = std::exchange(record_, nullptr);
  bool changed = false;
  for (auto& batch : pending_) {
    // Never holds an unsettled write (take_unsent_batches keeps those back);
    // what the room has stays as the room has it.
    if (batch.in_flight) continue;
    std::erase_if(batch.ops, [&](RowOp& op) {
      if (!written_by(op, record.stamps)) return false;
      changed = true;
      return !strip_op(op, record.stamps);
    });
  }
  std::erase_if(pending_, [](const PendingBatch& b) { return b.ops.empty() && !b.in_flight; });
  for (const auto& [key, before] : record.rows) {
    auto table = tables_.find(key.first);
    if (table == tables_.end()) continue;
    auto row = table->second.find(key.second);
    if (row == table->second.end()) continue;
    auto restored = restore_row(row->second, before, record.stamps);
    if (restored) row->second = std::move(*restored);
    else table->second.erase(row);
    // A stored row changed like any other: readers of the rows stored since
    // a point must see it, also when it is gone.
    written_.record(key.first, key.second);
    changed = true;
  }
  // Any change of the batches makes the memo of the last walk stale.
  forget_compaction();
  settle(record);
  record_ = recording;
  if (!changed) return;
  ++revision_;
  notify_revision();
}

}  // namespace tessarin::registry
