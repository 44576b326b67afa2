/*
 * Keeps the latest signal of each device under one mutex; recent filters by age and leaves old
 * entries in the map.
 */
#include "sync/registry/presence.hpp"

namespace tessarin::sync::registry_room {

void Presence::record(std::string device, std::int64_t at, rt::Instant heard) {
  std::lock_guard lock(mutex_);
  heard_.insert_or_assign(std::move(device), Heard{at, heard});
}

std::map<std::string, std::int64_t> Presence::recent(rt::Instant now) const {
  std::map<std::string, std::int64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& [device, heard] : heard_) {
    // The cast truncates: 29.9 seconds still counts, 30.0 does not.
    if (heard.when > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - heard.when) <= std::chrono::seconds(29))
      out.emplace(device, heard.at);
  }
  return out;
}

}  // namespace tessarin::sync::registry_room
