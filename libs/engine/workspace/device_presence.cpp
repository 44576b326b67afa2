// Whether another device is reachable, from what the host already holds.
// Every source is read under its own lock, one after another, so the
// answer never waits on a writer holding two of them.
#include <limits>

#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::int64_t fresh_ms = 45'000;
constexpr std::int64_t stale_ms = 300'000;
// How long the room client must have been attached before a device's
// silence in it says anything.
constexpr std::int64_t settled_client_ms = 60'000;

std::int64_t saturating_diff(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

void WorkspaceHost::record_relay_alive(std::string device_id, std::int64_t at_ms) {
  std::lock_guard lock(relay_alive_mutex_);
  relay_alive_.insert_or_assign(std::move(device_id), at_ms);
}

DevicePresence WorkspaceHost::device_presence(std::string_view device_id) const {
  if (device_id == options_.device_id) return DevicePresence::online;

  // A removed device, even one whose removal is still queued, is gone.
  const bool deleted = read([&](const registry::RegistryDoc& doc) {
    auto row = doc.folded_row("devices", device_id);
    return row && row->deleted;
  });
  if (deleted) return DevicePresence::offline;

  const std::int64_t now = now_ms();
  std::optional<std::int64_t> heard;
  {
    std::lock_guard lock(client_mutex_);
    // Without a room link the engine cannot tell silence from absence.
    if (!client_ || !client_->connected()) return DevicePresence::unknown;
    auto recent = client_->recent_presence();
    if (auto it = recent.find(std::string(device_id)); it != recent.end()) heard = it->second;
  }
  {
    std::lock_guard lock(relay_alive_mutex_);
    if (auto it = relay_alive_.find(device_id); it != relay_alive_.end())
      heard = heard ? std::max(*heard, it->second) : it->second;
  }
  if (heard) {
    const auto age = saturating_diff(now, *heard);
    if (age < fresh_ms) return DevicePresence::online;
    return age < stale_ms ? DevicePresence::unknown : DevicePresence::offline;
  }

  const auto since = client_since_ms_.load();
  if (since == 0 || saturating_diff(now, since) < settled_client_ms) return DevicePresence::unknown;
  const auto rows = read([](const registry::RegistryDoc& doc) { return registry::device_rows(doc); });
  for (const auto& device : rows) {
    if (device.id != device_id) continue;
    if (!device.last_seen_at) return DevicePresence::unknown;
    const auto last_seen = registry::registry_ms(*device.last_seen_at);
    return saturating_diff(now, last_seen) >= stale_ms ? DevicePresence::offline : DevicePresence::unknown;
  }
  return DevicePresence::unknown;
}

}  // namespace tessarin::engine::workspace
