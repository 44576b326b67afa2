#include "sync/store/schema.hpp"

#include <array>

namespace tessarin::sync::schema {

namespace {

// The tables of migrations 1, 3 and 5 carry no IF NOT EXISTS: a table that
// exists while its migration is unrecorded is a damaged file, and the open
// must fail rather than guess.
constexpr std::array migration_steps{
    Migration{1,
              "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER NOT NULL) "
              "STRICT;"
              "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER NOT NULL) STRICT;"},
    Migration{2,
              "ALTER TABLE snapshots ADD COLUMN cursor INTEGER;"
              "ALTER TABLE snapshots ADD COLUMN epoch INTEGER;"},
    Migration{3,
              "CREATE TABLE chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
              "batch_id TEXT NOT NULL UNIQUE, bytes BLOB NOT NULL, needs_checkpoint INTEGER NOT NULL DEFAULT 0) "
              "STRICT;"
              "CREATE INDEX chat_outbox_doc ON chat_outbox(doc_id,ordinal);"
              "CREATE TABLE chat_outbox_initialized (doc_id TEXT PRIMARY KEY) STRICT;"},
    Migration{4, "ALTER TABLE snapshots ADD COLUMN cursor_verified INTEGER NOT NULL DEFAULT 0;"},
    Migration{5,
              "CREATE TABLE chat_sync_jobs (doc_id TEXT NOT NULL, kind TEXT NOT NULL, version INTEGER NOT NULL "
              "DEFAULT 1, PRIMARY KEY(doc_id, kind)) STRICT;"
              "CREATE TABLE sync_job_clock (id INTEGER PRIMARY KEY CHECK(id=1), value INTEGER NOT NULL) STRICT;"
              "INSERT INTO sync_job_clock VALUES (1,0);"},
    Migration{6, "ALTER TABLE chat_sync_jobs ADD COLUMN cursor TEXT NOT NULL DEFAULT '';"},
    // An outbox batch that no longer imports would otherwise keep its chat
    // from opening for good; it moves here, bytes kept, out of the replay.
    Migration{7,
              "CREATE TABLE chat_outbox_set_aside (batch_id TEXT PRIMARY KEY, doc_id TEXT NOT NULL, "
              "bytes BLOB NOT NULL, reason TEXT NOT NULL, set_aside_at INTEGER NOT NULL) STRICT;"
              "CREATE INDEX chat_outbox_set_aside_doc ON chat_outbox_set_aside(doc_id);"},
};

}  // namespace

std::span<const Migration> migrations() { return migration_steps; }

std::int64_t newest_version() { return migration_steps.back().version; }

}  // namespace tessarin::sync::schema
