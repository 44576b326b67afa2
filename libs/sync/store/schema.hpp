#pragma once
// The schema of docs.sqlite3, which is also its on-disk format: numbered
// migrations, each applied once in its own transaction and recorded with
// its time in `schema_migrations`. A file records the highest migration it
// has; an opener applies the ones above it, in order.
//
// Tables (all STRICT):
// - snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at
//   INTEGER NOT NULL, cursor INTEGER, epoch INTEGER, cursor_verified
//   INTEGER NOT NULL DEFAULT 0): one saved state per document.
// - processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER
//   NOT NULL): chat commands already carried out.
// - chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id, batch_id
//   UNIQUE, bytes, needs_checkpoint DEFAULT 0) with the index
//   chat_outbox_doc(doc_id, ordinal): updates the service has not
//   acknowledged, replayed in ordinal order (ordinals are never reused).
// - chat_outbox_initialized (doc_id TEXT PRIMARY KEY): outboxes seeded once.
// - chat_sync_jobs (doc_id, kind, version DEFAULT 1, cursor DEFAULT '',
//   PRIMARY KEY(doc_id, kind)) and sync_job_clock (one row, id 1): jobs
//   versioned by one clock.
// - chat_outbox_set_aside (batch_id TEXT PRIMARY KEY, doc_id, bytes, reason,
//   set_aside_at): outbox batches that stopped importing, kept out of the
//   replay path.
//
// Pure data; the migration step itself is DocsStore::migrate.

#include <cstdint>
#include <span>

namespace tessarin::sync::schema {

struct Migration {
  std::int64_t version;
  const char* script;
};

// In order; the last one's version is the newest schema this engine knows.
std::span<const Migration> migrations();
std::int64_t newest_version();

}  // namespace tessarin::sync::schema
