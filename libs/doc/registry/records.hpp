// The records of the registry replica as they travel and as they are saved:
// rows, row operations, pending batches, the clock and the snapshot.
//
// Plain values: copies are deep, and they may be read from any thread. Every
// JSON form comes from the declarations below; nothing else parses them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "proto/registry_records.hpp"

namespace tessarin::registry {

// Rows, their field maps and the clock are the shared vocabulary's records:
// the sync side reads the same rows this replica stores and snapshots.
using proto::ClockMap;
using proto::FieldMap;
using proto::HlcClock;
using proto::RegistryRow;

// The stamp of a row that carries no clock at all: older than any real write.
inline constexpr std::string_view seed_clock = "0000000000000-000000-seed";

// upsert, update or delete: the shared vocabulary's operation word.
using RowOpKind = proto::RowOpKind;

// One row operation. A null in `set` removes the field while recording its
// clock; a field without an entry in `clocks` is stamped with `hlc`.
struct RowOp {
  std::string kind;
  std::string id;
  RowOpKind op = RowOpKind::Upsert;
  std::optional<FieldMap> set;
  std::string hlc;
  std::optional<ClockMap> clocks;
  friend bool operator==(const RowOp&, const RowOp&) = default;
};
TESSARIN_JSON_RECORD(RowOp, "RowOp",
  (kind, "kind", required),
  (id, "id", required),
  (op, "op", required),
  (set, "set", optional),
  (hlc, "hlc", required),
  (clocks, "clocks", optional));

// Operations queued together; `in_flight` is never saved, so every batch read
// back from a snapshot is unsent again.
struct PendingBatch {
  std::string batch;
  std::vector<RowOp> ops;
  bool in_flight = false;
  friend bool operator==(const PendingBatch&, const PendingBatch&) = default;
};
TESSARIN_JSON_RECORD(PendingBatch, "PendingBatch",
  (batch, "batch", required),
  (ops, "ops", required),
  (in_flight, "inFlight", defaulted, skip_default));

// The replica's snapshot, format version 1.
struct PersistedState {
  std::uint32_t v = 1;
  std::uint32_t resync_epoch = 0;
  std::string device_id;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<RegistryRow> rows;
  std::vector<PendingBatch> pending;
};
TESSARIN_JSON_RECORD(PersistedState, "PersistedState",
  (v, "v", required),
  (resync_epoch, "resyncEpoch", defaulted),
  (device_id, "deviceId", required),
  (server_seq, "serverSeq", required),
  (gc_floor, "gcFloor", required),
  (clock, "clock", required),
  (local_writes, "localWrites", defaulted),
  (rows, "rows", required),
  (pending, "pending", required));

// The greatest of a row's deletion clock and field clocks; none when it has
// neither.
std::optional<std::string> newest_clock(const RegistryRow& row);

// The operation that reproduces a stored row: an upsert of every field with
// its clock for a live row, a delete for a tombstone.
RowOp row_op_from_local_write(const RegistryRow& row);

// The clock of `op` for field `name`: its own entry in `clocks`, else `hlc`.
const std::string& field_clock(const RowOp& op, const std::string& name);

// The `clocks` an operation stamped `hlc` carries: the entries that differ
// from `hlc` (a field without an entry takes it); none when every one equals it.
std::optional<ClockMap> clocks_beside(ClockMap clocks, const std::string& hlc);

}  // namespace tessarin::registry
