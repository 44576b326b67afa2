#include "engine/workspace/views.hpp"

#include <unordered_set>

#include "base/log/log.hpp"
#include "doc/registry/sidebar.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view kLogTarget = "tessarin_engine::workspace_host";

// Unpins the pins whose chat is gone, once the room has given this replica
// a full state (before that a pin may name a chat not yet received).
// Returns whether anything was queued that the room must hear of.
bool clean_sidebar_pins(registry::RegistryDoc& doc) {
  const bool initialized = registry::sidebar_pins_initialized(doc);
  registry::mark_sidebar_pins_initialized(doc);
  std::unordered_set<std::string> chats;
  for (const auto& row : doc.table_rows("chats")) chats.insert(row.id);
  std::size_t unpinned = 0;
  for (const auto& pin : registry::sidebar_pins(doc)) {
    if (chats.contains(pin.id)) continue;
    auto done = registry::apply_sidebar_pin_change(doc, registry::UnpinSession{.session_id = pin.id});
    if (!done) {
      LOG_WARN(kLogTarget, "sidebar pin cleanup failed", {"error", done.error().message()});
      return false;
    }
    ++unpinned;
  }
  return unpinned > 0 || !initialized;
}

template <class T>
void publish_list(rt::WatchSender<ListView<T>>& watch, std::vector<T> fresh, bool force) {
  const auto current = watch.get();
  if (!force && *current == fresh) return;
  watch.send(std::make_shared<const std::vector<T>>(std::move(fresh)));
}

}  // namespace

void publish_prefs_view(WorkspaceHost& host, const registry::RegistryDoc& doc, bool ready) {
  auto current = host.prefs_.get();
  auto fresh = api::sidebar_preferences_value(doc, current.revision, ready || current.synced);
  if (fresh == current) return;
  fresh.revision = current.revision + 1;
  host.prefs_.send(std::move(fresh));
}

void refresh_views(WorkspaceHost& host, bool force_devices) {
  const bool ready = host.client_synced();
  const bool not_cloud = host.options().platform != "cloud";

  registry::RegistryRecords records;
  {
    std::lock_guard lock(host.doc_mutex_);
    auto& doc = host.doc_;
    if (ready && not_cloud && clean_sidebar_pins(doc)) host.notify_watchers();
    publish_prefs_view(host, doc, ready);
    auto mesh = registry::mesh_settings(doc);
    if (mesh != host.mesh_.get()) host.mesh_.send(std::move(mesh));
    records = registry::session_rows(doc);
  }
  publish_list(host.chats_, std::move(records.chats), false);
  publish_list(host.devices_, std::move(records.devices), force_devices);
  publish_list(host.sessions_, std::move(records.sessions), false);
  publish_list(host.spaces_, std::move(records.spaces), false);
}

}  // namespace tessarin::engine::workspace
