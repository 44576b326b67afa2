#include "engine/workspace/views.hpp"

#include <algorithm>
#include <utility>

#include "base/log/log.hpp"
#include "doc/registry/sidebar.hpp"

namespace tessarin::engine::workspace {

constexpr std::string_view registry_log_target = "tessarin_doc::registry";

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace_host";

// Unpins the pins whose chat is gone, once the room has given this replica
// a full state (before that a pin may name a chat not yet received).
// Returns whether anything was queued that the room must hear of.
bool clean_sidebar_pins(registry::RegistryDoc& doc) {
  const bool initialized = registry::sidebar_pins_initialized(doc);
  registry::mark_sidebar_pins_initialized(doc);
  std::size_t unpinned = 0;
  // The pins are few; the chats may be many: each pin asks for its row.
  for (const auto& pin : registry::sidebar_pins(doc)) {
    if (doc.row_exists("chats", pin.id)) continue;
    auto done = registry::apply_sidebar_pin_change(doc, registry::UnpinSession{.session_id = pin.id});
    if (!done) {
      LOG_WARN(log_target, "sidebar pin cleanup failed", {"error", done.error().message()});
      return false;
    }
    ++unpinned;
  }
  return unpinned > 0 || !initialized;
}

// Each publisher says whether it published.
template <class T>
bool publish_list(rt::WatchSender<ListView<T>>& watch, std::vector<T> fresh, bool force) {
  const auto current = watch.get();
  if (!force && *current == fresh) return false;
  watch.send(std::make_shared<const std::vector<T>>(std::move(fresh)));
  return true;
}

template <class T>
bool publish_cached(rt::WatchSender<ListView<T>>& watch, const TableCache<T>& cache, bool changed) {
  if (changed) watch.send(std::make_shared<const std::vector<T>>(cache.records()));
  return changed;
}

// The chat list shares the cache's records, and the list published before
// it shares every chunk that holds none of `changed` (the ids of the chats
// that came, went or changed since it): a pass costs what changed.
bool publish_chats(rt::WatchSender<ChatList>& watch, const TableCache<registry::Chat>& cache,
                   std::vector<std::string> changed) {
  if (changed.empty()) return false;
  std::ranges::sort(changed);
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const auto current = watch.get();
  auto next = current->with_changes(
      changed, [&](std::string_view id) { return cache.shared_record(id); },
      [](const registry::Chat& chat) -> const std::string& { return chat.id; });
  watch.send(std::make_shared<const RecordList<registry::Chat>>(std::move(next)));
  return true;
}

std::optional<registry::Session> decode_session(const registry::RegistryRow& row) {
  auto raw = registry::read_session_row(registry::fields_object(row));
  if (!raw) {
    LOG_WARN(registry_log_target, "skipping malformed registry row", {"kind", "sessions"}, {"row", row.id},
             {"error", raw.error().message()});
    return std::nullopt;
  }
  auto opt_time = [](const std::optional<std::int64_t>& ms) {
    return ms ? std::optional(registry::registry_time(*ms)) : std::nullopt;
  };
  return registry::Session{.last_turn_outcome = std::move(raw->last_turn_outcome),
                           .terminal_activity = std::move(raw->terminal_activity),
                           .last_completed_turn = std::move(raw->last_completed_turn),
                           .chat_id = std::move(raw->chat_id),
                           .device_id = std::move(raw->device_id),
                           .status = raw->status,
                           .started_at = opt_time(raw->started_at),
                           .updated_at = registry::registry_time(raw->updated_at),
                           .running_subagents = raw->running_subagents};
}

}  // namespace

bool publish_prefs_view(WorkspaceHost& host, const registry::RegistryDoc& doc, bool ready) {
  auto current = host.prefs_.get();
  auto fresh = api::sidebar_preferences_value(doc, current.revision, ready || current.synced);
  if (fresh == current) return false;
  fresh.revision = current.revision + 1;
  host.prefs_.send(std::move(fresh));
  return true;
}

// The presence pass: a device heard in the registry room has its
// `lastSeenAt` raised in the published list (never in the rows) to the
// newest time it was known alive.
void raise_last_seen(WorkspaceHost& host, std::vector<registry::Device>& devices) {
  std::map<std::string, std::int64_t> recent;
  {
    std::lock_guard lock(host.client_mutex_);
    if (host.client_) recent = host.client_->recent_presence();
  }
  for (auto& device : devices) {
    auto heard = recent.find(device.id);
    auto known = host.device_last_seen_.find(device.id);
    std::int64_t t = 0;
    if (heard != recent.end())
      t = known == host.device_last_seen_.end() ? heard->second : std::max(heard->second, known->second);
    else if (known != host.device_last_seen_.end())
      t = known->second;
    else
      continue;
    host.device_last_seen_[device.id] = t;
    const auto at = registry::registry_time(t);
    if (!device.last_seen_at || *device.last_seen_at < at) device.last_seen_at = at;
  }
}

bool refresh_views(WorkspaceHost& host, bool force_devices) {
  const bool ready = host.client_synced();
  const bool not_cloud = host.options().platform != "cloud";

  // The changes stored before this pass are in the lists it publishes:
  // their calls are answered once those are out.
  std::vector<WorkspaceHost::KeptChange> shown;
  bool published = false;
  {
    std::lock_guard lock(host.doc_mutex_);
    shown = std::exchange(host.awaiting_views_, {});
    host.view_passes_.fetch_add(1, std::memory_order_acq_rel);
    auto& doc = host.doc_;
    if (ready && not_cloud && clean_sidebar_pins(doc)) host.notify_watchers();
    published = publish_prefs_view(host, doc, ready);
    auto mesh = registry::mesh_settings(doc);
    if (mesh != host.mesh_.get()) {
      host.mesh_.send(std::move(mesh));
      published = true;
    }

    // Only the rows that changed since the last pass are decoded again; the
    // lists are published under the lock, so that passes publish in order.
    auto& caches = *host.view_caches_;
    std::vector<std::string> changed_chats;
    // A chat row decodes from itself alone: the first pass spreads them.
    (void)caches.chats.update(doc, "chats", registry::chat_of_row, &changed_chats, true);
    for (const auto& id : changed_chats) host.chat_journal_.record("chats", id);
    const bool spaces = caches.spaces.update(
        doc, "spaces", [&](const registry::RegistryRow& row) { return registry::space_row(doc, row.id); });
    const bool sessions = caches.sessions.update(doc, "sessions", decode_session);
    published = publish_chats(host.chats_, caches.chats, std::move(changed_chats)) || published;
    auto devices = registry::device_rows(doc);
    raise_last_seen(host, devices);
    published = publish_list(host.devices_, std::move(devices), force_devices) || published;
    if (sessions) {
      auto list = caches.sessions.records();
      std::stable_sort(list.begin(), list.end(),
                       [](const registry::Session& a, const registry::Session& b) { return a.chat_id < b.chat_id; });
      host.sessions_.send(std::make_shared<const std::vector<registry::Session>>(std::move(list)));
      published = true;
    }
    published = publish_cached(host.spaces_, caches.spaces, spaces) || published;
  }
  for (auto& change : shown) change.done.send(Result<void>{});
  return published;
}

}  // namespace tessarin::engine::workspace
