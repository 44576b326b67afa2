// Making and applying change-log records: a record holds only what the
// recorded stamps wrote, so that writes of others sharing a row or a merged
// operation never become durable through it.
#include "doc/registry/kept_writes.hpp"

#include <algorithm>
#include <ranges>

#include "base/json/codec.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::registry {

namespace {

using Stamps = std::unordered_set<std::string>;

// The part of `op` the stamps wrote; none when they wrote nothing of it.
std::optional<RowOp> stamped_part(const RowOp& op, const Stamps& stamps) {
  if (op.op == RowOpKind::Delete || !op.set) {
    if (!stamps.contains(op.hlc)) return std::nullopt;
    return op;
  }
  FieldMap set;
  ClockMap clocks;
  for (const auto& [name, value] : *op.set) {
    const std::string& clock = field_clock(op, name);
    if (!stamps.contains(clock)) continue;
    set.emplace(name, value);
    clocks.emplace(name, clock);
  }
  if (set.empty()) {
    if (!op.set->empty() || !stamps.contains(op.hlc)) return std::nullopt;
    return op;
  }
  RowOp part{.kind = op.kind, .id = op.id, .op = op.op, .set = std::move(set), .hlc = op.hlc, .clocks = std::nullopt};
  if (!stamps.contains(op.hlc)) {
    // Another write created the row: this part only updates it.
    part.hlc = std::ranges::max(clocks | std::views::values);
    part.op = RowOpKind::Update;
  }
  part.clocks = clocks_beside(std::move(clocks), part.hlc);
  return part;
}

// The stored row's fields (a removed field as null) and deletion that the
// stamps wrote, as one operation.
std::optional<RowOp> stamped_part(const RegistryRow& row, const Stamps& stamps) {
  if (row.deleted) {
    if (!row.del_hlc || !stamps.contains(*row.del_hlc)) return std::nullopt;
    return RowOp{.kind = row.kind, .id = row.id, .op = RowOpKind::Delete, .set = std::nullopt, .hlc = *row.del_hlc,
                 .clocks = std::nullopt};
  }
  FieldMap set;
  ClockMap clocks;
  for (const auto& [name, clock] : row.clocks) {
    if (!stamps.contains(clock)) continue;
    auto field = row.fields.find(name);
    set.emplace(name, field == row.fields.end() ? json::Value() : field->second);
    clocks.emplace(name, clock);
  }
  if (set.empty()) return std::nullopt;
  RowOp part{.kind = row.kind, .id = row.id, .op = RowOpKind::Upsert, .set = std::move(set),
             .hlc = std::ranges::max(clocks | std::views::values), .clocks = std::nullopt};
  part.clocks = clocks_beside(std::move(clocks), part.hlc);
  return part;
}

void observe_stamp(HybridClock& clock, const std::string& stamp) {
  if (auto reading = parse_clock_reading(stamp)) clock.observe(*reading);
}

}  // namespace

KeptWrites RegistryDoc::kept_writes(const WriteRecord& record) const {
  KeptWrites writes;
  for (const auto& [key, before] : record.rows)
    if (const RegistryRow* row = stored_row(key.first, key.second))
      if (auto part = stamped_part(*row, record.stamps)) writes.stored.push_back(std::move(*part));
  for (const auto& batch : pending_) {
    PendingBatch kept{.batch = batch.batch, .ops = {}, .in_flight = false};
    for (const auto& op : batch.ops)
      if (auto part = stamped_part(op, record.stamps)) kept.ops.push_back(std::move(*part));
    if (!kept.ops.empty()) writes.queued.push_back(std::move(kept));
  }
  return writes;
}

void RegistryDoc::apply_kept_writes(const KeptWrites& writes) {
  if (writes.empty()) return;
  // Stamps handed out after a restart must stay above the kept ones, or a
  // later write would lose to the one it replaces.
  auto observe = [&](const RowOp& op) {
    observe_stamp(clock_, op.hlc);
    if (op.clocks)
      for (const auto& [name, clock] : *op.clocks) observe_stamp(clock_, clock);
  };
  for (const auto& op : writes.stored) {
    observe(op);
    apply_local_op(op);
  }
  for (const auto& batch : writes.queued) {
    for (const auto& op : batch.ops) observe(op);
    // Still queued in the snapshot: it holds these writes already.
    if (std::ranges::any_of(pending_, [&](const PendingBatch& b) { return b.batch == batch.batch; })) continue;
    // Otherwise it was sent, or merged into a neighbour: queued again, it
    // folds into what the rows hold by the last-writer rule.
    if (local_only_) {
      local_writes_ = true;
      for (const auto& op : batch.ops) apply_local_op(op);
    } else {
      pending_.push_back(PendingBatch{.batch = batch.batch, .ops = batch.ops, .in_flight = false});
    }
  }
  forget_compaction();
  compact_pending_batches();
  bump_revision();
}

std::string encode_kept_writes(const KeptWrites& writes) { return json::write(writes); }

Result<KeptWrites> decode_kept_writes(std::string_view text) {
  auto writes = json::read<KeptWrites>(text);
  if (!writes) return fail(Error::json(writes.error()));
  return std::move(*writes);
}

}  // namespace tessarin::registry
