// Building the workspace host at engine open: the replica comes back from
// its snapshot (or, without one, starts empty, seeded from the workspace
// document of an earlier engine when there is one), this device's "devices"
// row is written, the views are filled, the snapshot is saved once, and the
// snapshot worker starts.
//
// Blocking (it reads and writes the snapshot); the worker is started on the
// options' executor, holding the host weakly.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

// Fails with "registry snapshot load failed: " (or "registry change log load
// failed: " for a record of the change log), where the text lies (the file,
// and in the document store the table and the record), " does not read ("
// and the reader's error, then "); nothing was changed, the file was left as
// it is", when a stored snapshot or record does not read; with the store's
// error when it cannot be read at all. A failing save only logs "registry snapshot save failed"; a
// workspace document of an earlier engine that cannot be read only logs its
// warning and the replica starts empty.
Result<std::shared_ptr<WorkspaceHost>> load_workspace_host(std::shared_ptr<SnapshotStore> snapshots,
                                                           WorkspaceHostOptions options);

// Moves the host to `org`'s own copy of the registry when it holds another
// organisation's: the copy `open_copy` names is restored as the load
// restores one (snapshot or earlier workspace document, change log, this
// device's row) and takes the replica's place once the current replica is
// saved into its own store; the views follow and the new copy is saved.
// The room client must have left first. Fails, leaving the current copy in
// place, when the other cannot be opened or read or the current one cannot
// be saved. Blocking.
Result<void> open_org_registry(WorkspaceHost& host, const std::string& org);

// At shutdown: stamps this device's lastSeenAt (when its row exists),
// announces the change and saves the snapshot. Blocking.
void close_workspace_host(WorkspaceHost& host);

}  // namespace tessarin::engine::workspace
