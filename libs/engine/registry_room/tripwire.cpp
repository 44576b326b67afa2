#include "engine/registry_room/tripwire.hpp"

#include <limits>

#include "base/log/log.hpp"

namespace tessarin::engine::registry_room {

namespace {

constexpr std::string_view target = "tessarin_engine::registry_room";

std::int64_t saturating_diff(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

}  // namespace

TripwireAction Tripwire::step(std::int64_t now_ms, bool no_live) {
  if (!no_live) {
    armed = true;
    probed = false;
    dark_since_ms = 0;
    return TripwireAction::none;
  }
  if (!armed) return TripwireAction::none;
  if (dark_since_ms == 0) dark_since_ms = now_ms;
  if (!probed) {
    LOG_INFO(target, "all live peer presence went dark; probing registry room (deaf-socket tripwire)");
    probed = true;
    return TripwireAction::probe;
  }
  const auto dark_ms = saturating_diff(now_ms, dark_since_ms);
  if (dark_ms < dark_limit_ms) return TripwireAction::none;
  LOG_WARN(target, "peer presence still dark after probe; requesting registry room redial", {"dark_ms", dark_ms});
  armed = false;
  probed = false;
  dark_since_ms = 0;
  return TripwireAction::redial;
}

std::size_t live_peers(const std::map<std::string, std::int64_t>& recent, const std::string& self,
                       std::int64_t now_ms) {
  std::size_t n = 0;
  for (const auto& [device, at] : recent)
    if (device != self && saturating_diff(now_ms, at) < live_window_ms) ++n;
  return n;
}

}  // namespace tessarin::engine::registry_room
