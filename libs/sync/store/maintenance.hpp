#pragma once
// Upkeep of the docs store's file: checkpointing the write-ahead log into
// the database and giving free pages back. Both only log their outcome.
//
// Called with the store's connection lock held (or before the connection
// is shared).

#include <string_view>

namespace tessarin::sync {

class Connection;

// "PRAGMA wal_checkpoint(TRUNCATE)": copies the log into the database and
// empties it, unless another connection is reading.
void checkpoint_wal_of(Connection& conn, std::string_view reason);
// Checkpoints, then VACUUMs when the free pages hold at least 32 MiB and at
// least a quarter of all pages.
void reclaim_of(Connection& conn);

}  // namespace tessarin::sync
