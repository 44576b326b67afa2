// The last-writer rule by which one row operation changes one row, and the
// row view that applies this device's queued operations on top of a stored
// row. Clock texts compare as byte strings and only a strictly greater clock
// wins.
//
// Pure functions over plain values; callers hold the replica's lock.
#pragma once

#include <optional>

#include "doc/registry/records.hpp"

namespace tessarin::registry {

struct ApplyResult {
  std::optional<RegistryRow> row;
  bool changed = false;
};

// The row after `op`; `row` itself is left as it is. A live or resurrected
// row is returned even when nothing changed; callers store it only when
// `changed` is true.
ApplyResult apply_row_op(const std::optional<RegistryRow>& row, const RowOp& op);

// The same, in place: `row` becomes the result (kept when the result is no
// row). Used by readers that fold a list of operations into one row.
void fold_row_op(std::optional<RegistryRow>& row, const RowOp& op);

}  // namespace tessarin::registry
