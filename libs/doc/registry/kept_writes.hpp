// One run of local writes as a record of the replica's change log: what a
// caller kept durably before it was answered, between two snapshots. Every
// field and deletion carries the stamp it was written with, so applying a
// record again (or one a later snapshot already holds) changes nothing the
// last-writer rule would not.
//
// Plain values, read from any thread; RegistryDoc makes and applies them
// under the replica's lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/records.hpp"

namespace tessarin::registry {

struct KeptWrites {
  // Writes folded into stored rows (the local-only replica).
  std::vector<RowOp> stored;
  // Writes queued for the room, under the batch ids they were queued with.
  std::vector<PendingBatch> queued;

  bool empty() const noexcept { return stored.empty() && queued.empty(); }
  friend bool operator==(const KeptWrites&, const KeptWrites&) = default;
};
TESSARIN_JSON_RECORD(KeptWrites, "KeptWrites",
  (stored, "stored", defaulted, skip_default),
  (queued, "queued", defaulted, skip_default));

std::string encode_kept_writes(const KeptWrites& writes);
// Fails with "json: " and the reader's error.
Result<KeptWrites> decode_kept_writes(std::string_view text);

}  // namespace tessarin::registry
