/*
 * Works out which clock applies to a row or to one of its fields, and turns a stored row back into
 * the single operation that reproduces it.
 */
#include "doc/registry/records.hpp"

namespace tessarin::registry {

std::optional<std::string> newest_clock(const RegistryRow& row) {
  const std::string* best = row.del_hlc ? &*row.del_hlc : nullptr;
  for (const auto& [name, clock] : row.clocks)
    if (!best || clock > *best) best = &clock.str();
  if (!best) return std::nullopt;
  return *best;
}

RowOp row_op_from_local_write(const RegistryRow& row) {
  RowOp op;
  op.kind = row.kind;
  op.id = row.id;
  if (row.deleted) {
    op.op = RowOpKind::Delete;
    op.hlc = row.del_hlc ? *row.del_hlc : std::string(seed_clock);
    return op;
  }
  op.op = RowOpKind::Upsert;
  op.set = row.fields;
  op.clocks = row.clocks;
  auto newest = newest_clock(row);
  op.hlc = newest ? std::move(*newest) : std::string(seed_clock);
  return op;
}

// The result refers into `op`, so it must not outlive the operation.
const std::string& field_clock(const RowOp& op, const std::string& name) {
  if (op.clocks) {
    auto it = op.clocks->find(name);
    if (it != op.clocks->end()) return it->second;
  }
  return op.hlc;
}

std::optional<ClockMap> clocks_beside(ClockMap clocks, const std::string& hlc) {
  // With `hlc` "B", the map {x: "A", y: "B"} shrinks to {x: "A"}, and field_clock still answers
  // "B" for y.
  for (auto it = clocks.begin(); it != clocks.end();) it = it->second == hlc ? clocks.erase(it) : std::next(it);
  if (clocks.empty()) return std::nullopt;
  return clocks;
}

}  // namespace tessarin::registry
