// The workspace as engines before the registry replica kept it: one CRDT
// document (the docs store's "workspace2") with the root maps "devices",
// "spaces", "chats" and "sessions", each mapping a row key to a row whose
// plain JSON form is the registry record of that table. Reading turns the
// document into records (bad rows skipped with a warning); migrating turns
// the records into registry upserts stamped by the writer "migration" at
// the record's newest time, so that any later write wins over them and a
// repeated migration queues the very same operations.
//
// Plain functions; the replica's are called with its lock held (or before
// it is shared) and never wait.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "crdt/document.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/row_forms.hpp"

namespace tessarin::engine::workspace {

// Each list sorted by id (sessions by chat id), byte order, stable.
struct LegacyWorkspace {
  std::vector<registry::RawDevice> devices;
  std::vector<registry::RawSpace> spaces;
  std::vector<registry::RawChat> chats;
  std::vector<registry::RawSession> sessions;
};

// Never fails: a root that is missing or holds no map gives no rows; a row
// that does not read as its record is skipped with the warning "skipping
// malformed workspace row" (container, row key, error).
LegacyWorkspace read_legacy_workspace(const crdt::Document& doc);

// The registry upserts of every record: devices, spaces, chats, sessions, in
// list order. Fails when a chat's config does not read as a configuration.
Result<std::vector<registry::RowOp>> legacy_migration_writes(const LegacyWorkspace& legacy);

// Queues those upserts in `replica`, at most `registry::max_batch_ops` to a
// batch, and logs "migrated legacy workspace doc into the registry" with
// their count. When one does not build, queues nothing and logs "workspace
// migration seed failed".
void migrate_legacy_workspace(const LegacyWorkspace& legacy, registry::RegistryDoc& replica);

}  // namespace tessarin::engine::workspace
