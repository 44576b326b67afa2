#include "engine/workspace/load.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "engine/workspace/legacy_documents.hpp"
#include "engine/workspace/legacy_workspace.hpp"
#include "engine/workspace/snapshot_worker.hpp"
#include "engine/workspace/views.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace_host";

// The first start after an engine that kept the workspace in one CRDT
// document: its rows seed the new, empty replica. A document that cannot be
// read leaves the replica empty; the document itself is never changed.
void seed_from_legacy_workspace(LegacyDocuments& legacy, registry::RegistryDoc& replica) {
  auto stored = legacy.load_workspace();
  if (!stored) {
    LOG_WARN(log_target, "legacy workspace snapshot load failed; starting empty", {"error", stored.error().message()});
    return;
  }
  if (!*stored) return;
  // Only read, never edited: its peer id does not matter.
  crdt::Document doc(1);
  if (auto imported = doc.import(**stored); !imported) {
    LOG_WARN(log_target, "legacy workspace import failed; starting empty", {"error", imported.error().message()});
    return;
  }
  migrate_legacy_workspace(read_legacy_workspace(doc), replica);
}

// A stored text that does not read: the start stops there, naming it.
// Nothing was written yet, so the store is as it was.
Error unreadable(std::string_view what, const std::string& place, const Error& cause) {
  return Error(fmt::format("{} load failed: {} does not read ({}); nothing was changed, the file was left as it is",
                           what, place, cause.message()));
}

// The changes kept after the snapshot was saved, in the order they were
// kept. A record that does not read fails the load, as a damaged snapshot
// does: skipping it would lose a change that was answered ok.
Result<void> apply_change_log(SnapshotStore& snapshots, registry::RegistryDoc& doc) {
  auto records = snapshots.load_changes();
  if (!records) return fail("registry change log load failed: " + records.error().message());
  for (const auto& record : *records) {
    auto writes = registry::decode_kept_writes(record.text);
    if (!writes) return fail(unreadable("registry change log", record.place, writes.error()));
    doc.apply_kept_writes(*writes);
  }
  if (!records->empty())
    LOG_INFO(log_target, "registry: applied the changes kept since the snapshot", {"records", records->size()});
  return {};
}

json::Value ms_value(std::int64_t ms) { return json::Value(static_cast<long long>(ms)); }

// This device's row, written at every start: a name the user never gave
// ("unknown-device", blank) is replaced by this device's name; createdAt is
// kept.
void write_device_row(registry::RegistryDoc& doc, const WorkspaceHostOptions& options, std::int64_t now) {
  // A stored row stamped ahead of this clock (a migrated row carries its
  // newest time, from a clock that may have run fast) would otherwise win.
  doc.observe_row_clock("devices", options.device_id);
  std::optional<registry::Device> stored;
  for (auto& d : registry::device_rows(doc))
    if (d.id == options.device_id) stored = std::move(d);
  std::string name = options.device_name;
  if (stored) {
    auto trimmed = text::trim(stored->name);
    if (!trimmed.empty() && trimmed != "unknown-device") name = stored->name;
  }
  const std::int64_t created = stored && stored->created_at ? registry::registry_ms(*stored->created_at) : now;
  json::Array capabilities;
  for (const auto& c : options.capabilities) capabilities.push_back(json::Value(c));
  registry::FieldMap set{
      {"id", json::Value(options.device_id)},
      {"name", json::Value(std::move(name))},
      {"platform", json::Value(options.platform)},
      {"lastSeenAt", ms_value(now)},
      {"createdAt", ms_value(created)},
      {"version", json::Value(options.engine_version)},
      {"cursorSdkVersion", registry::opt_str_value(options.cursor_sdk_version)},
      {"cursorSdkEngineVersion", json::Value(options.engine_version)},
      {"capabilities", json::Value(std::move(capabilities))},
  };
  doc.queue_row_op("devices", options.device_id, registry::RowOpKind::Upsert, std::move(set));
}

// One organisation's replica as its store keeps it: the snapshot (or,
// without one, an empty replica seeded from an earlier engine's workspace
// document), the changes kept since, and this device's row.
Result<registry::RegistryDoc> restore_replica(SnapshotStore& snapshots, LegacyDocuments* legacy,
                                              const WorkspaceHostOptions& options, bool* had_snapshot = nullptr) {
  const rt::Clock& clock = options.clock;
  auto stored = snapshots.load();
  if (!stored) return std::unexpected(stored.error());
  std::optional<registry::RegistryDoc> doc;
  if (had_snapshot) *had_snapshot = stored->has_value();
  if (*stored) {
    auto loaded = registry::load_registry_snapshot(**stored, options.device_id, clock);
    if (!loaded) return fail(unreadable("registry snapshot", snapshots.snapshot_place(), loaded.error()));
    doc.emplace(std::move(*loaded));
  } else {
    doc.emplace(options.device_id, clock);
    if (legacy) seed_from_legacy_workspace(*legacy, *doc);
  }
  if (auto applied = apply_change_log(snapshots, *doc); !applied) return std::unexpected(applied.error());
  doc->set_local_only(options.local_only);
  // Nothing reads the oldest workspace document; a chat of that id keeps its
  // own document under the same name.
  if (legacy && !doc->row_exists("chats", DocsLegacyDocuments::older_workspace_doc_id))
    (void)legacy->remove_older_workspace();
  write_device_row(*doc, options, clock.wall_ms());
  return std::move(*doc);
}

}  // namespace

Result<std::shared_ptr<WorkspaceHost>> load_workspace_host(std::shared_ptr<SnapshotStore> snapshots,
                                                           WorkspaceHostOptions options) {
  const auto legacy = std::move(options.legacy);
  bool had_snapshot = false;
  auto doc = restore_replica(*snapshots, legacy.get(), options, &had_snapshot);
  if (!doc) return std::unexpected(doc.error());

  const bool synced = options.edge.has_value();
  auto executor = options.executor;
  auto host = std::make_shared<WorkspaceHost>(std::move(options), std::move(snapshots), std::move(*doc));
  refresh_views(*host, false);
  // Over a stored snapshot the load adds only what is durable already (the
  // change log's records, dropped by the save that covers them) and this
  // device's row, written again at every start: the worker saves it a
  // moment after the start, off the way to ready. A replica seeded from
  // nothing or from the legacy document is saved at once.
  const bool save_later = executor && had_snapshot;
  if (!save_later) save_registry_snapshot(*host);
  if (synced) {
    // The room link (not part of this engine yet) would push what the load
    // queued; announce it so a client attached later sends it.
    host->with_doc([](registry::RegistryDoc& d) { d.set_local_only(false); });
    host->notify_watchers();
  }
  if (executor) {
    (void)rt::spawn(executor, [weak = std::weak_ptr<WorkspaceHost>(host), changes = host->subscribe_revision(),
                               save_later]() { return run_registry_snapshot_worker(weak, changes, save_later); });
    host->set_flusher_running(true);
    (void)rt::spawn(executor, [weak = std::weak_ptr<WorkspaceHost>(host), requests = host->flush_requests()]() {
      return run_registry_flusher(weak, requests);
    });
  }
  return host;
}

Result<void> open_org_registry(WorkspaceHost& host, const std::string& org) {
  if (text::trim_ascii(host.copy_org()) == text::trim_ascii(org)) return {};
  const auto& options = host.options();
  if (!options.open_copy) return fail("this engine keeps no registry of another organisation");
  auto copy = options.open_copy(org);
  if (!copy) return std::unexpected(copy.error());
  auto doc = restore_replica(*copy->snapshots, copy->legacy.get(), options);
  if (!doc) return std::unexpected(doc.error());
  const auto left = host.copy_org();
  if (auto moved = host.replace_copy(org, copy->snapshots, std::move(*doc)); !moved) return moved;
  LOG_INFO(log_target, "registry: opened the organisation's own copy", {"org", org}, {"left", left});
  refresh_views(host, true);
  save_registry_snapshot(host);
  return {};
}

void close_workspace_host(WorkspaceHost& host) {
  const auto now = host.now_ms();
  host.write([&](registry::RegistryDoc& doc) {
    if (doc.row_exists("devices", host.device_id()))
      doc.queue_row_op("devices", host.device_id(), registry::RowOpKind::Update,
                       registry::FieldMap{{"lastSeenAt", ms_value(now)}});
  });
  save_registry_snapshot(host);
}

}  // namespace tessarin::engine::workspace
