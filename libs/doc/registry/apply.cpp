#include "doc/registry/apply.hpp"

namespace tessarin::registry {

namespace {

void make_tombstone(RegistryRow& row, const std::string& hlc) {
  row.deleted = true;
  row.del_hlc = hlc;
  row.fields.clear();
  row.clocks.clear();
}

// Merges op.set into a live row; true when any field took.
bool merge_fields(RegistryRow& row, const RowOp& op) {
  if (!op.set) return false;
  bool changed = false;
  // The operation's own stamp is made once and shared by every field it
  // stamps, not copied into each.
  std::optional<proto::Stamp> hlc;
  for (const auto& [name, value] : *op.set) {
    const proto::Stamp* own = nullptr;
    if (op.clocks)
      if (auto it = op.clocks->find(name); it != op.clocks->end()) own = &it->second;
    if (!own && !hlc) hlc.emplace(op.hlc);
    const proto::Stamp& clock = own ? *own : *hlc;
    auto held = row.clocks.find(name);
    if (held != row.clocks.end() && !(clock > held->second)) continue;
    if (value.is_null()) row.fields.erase(name);
    else row.fields.insert_or_assign(name, value);
    row.clocks.insert_or_assign(name, clock);
    changed = true;
  }
  return changed;
}

// Applies `op` to `row` in place; returns whether anything changed. `row`
// stays empty when the operation leaves no row.
bool apply_in_place(std::optional<RegistryRow>& row, const RowOp& op) {
  if (op.op == RowOpKind::Delete) {
    if (!row) {
      row = RegistryRow{.kind = op.kind, .id = op.id, .seq = 0, .deleted = true, .del_hlc = op.hlc,
                        .fields = {}, .clocks = {}};
      return true;
    }
    if (!row->deleted) {
      auto newest = newest_clock(*row);
      if (newest && !(op.hlc > *newest)) return false;
    } else if (row->del_hlc && !(op.hlc > *row->del_hlc)) {
      return false;
    }
    make_tombstone(*row, op.hlc);
    return true;
  }

  bool changed = false;
  if (!row) {
    if (op.op == RowOpKind::Update) return false;
    row = RegistryRow{.kind = op.kind, .id = op.id, .seq = 0, .deleted = false, .del_hlc = {}, .fields = {},
                      .clocks = {}};
    changed = true;
  } else if (row->deleted) {
    if (op.op == RowOpKind::Update) return false;
    if (row->del_hlc && !(op.hlc > *row->del_hlc)) return false;
    // Resurrection keeps the old deletion clock: it still guards against
    // older deletes arriving later.
    row->deleted = false;
    row->fields.clear();
    row->clocks.clear();
    changed = true;
  }
  return merge_fields(*row, op) || changed;
}

}  // namespace

ApplyResult apply_row_op(const std::optional<RegistryRow>& row, const RowOp& op) {
  ApplyResult result{row, false};
  result.changed = apply_in_place(result.row, op);
  // A tombstone that an upsert or update did not touch is returned as it
  // was; an update of a missing row gives none.
  return result;
}

void fold_row_op(std::optional<RegistryRow>& row, const RowOp& op) { apply_in_place(row, op); }

}  // namespace tessarin::registry
