// The deaf-socket tripwire: a room socket that still looks connected but
// no longer delivers anything shows as every live peer going quiet at once.
// Once a peer was live, the first pass without any asks the client to
// probe; a pass at least 60,001 ms after the peers went dark asks it to
// redial. Any live peer re-arms it.
//
// A plain value, owned by the room link's task.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tessarin::engine::registry_room {

// A peer is live while its last presence is less than this old.
inline constexpr std::int64_t live_window_ms = 45'000;
inline constexpr std::int64_t dark_limit_ms = 60'001;

enum class TripwireAction { none, probe, redial };

struct Tripwire {
  bool armed = false;
  bool probed = false;
  std::int64_t dark_since_ms = 0;

  TripwireAction step(std::int64_t now_ms, bool no_live);
};

// Peers (not this device) whose presence time is within the live window.
std::size_t live_peers(const std::map<std::string, std::int64_t>& recent, const std::string& self,
                       std::int64_t now_ms);

}  // namespace tessarin::engine::registry_room
