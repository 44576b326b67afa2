#include "base/runtime/system_events.hpp"

namespace tessarin::rt {

namespace {

// A few kept events are plenty: a listener only needs to learn that at least
// one happened since it last looked, and a lagged one learns that too.
constexpr std::size_t kept_events = 4;

BroadcastSender<ResumedFromSuspend>& resumed() {
  static BroadcastSender<ResumedFromSuspend> sender(kept_events);
  return sender;
}

BroadcastSender<NetworkReachable>& reachable() {
  static BroadcastSender<NetworkReachable> sender(kept_events);
  return sender;
}

}  // namespace

BroadcastReceiver<ResumedFromSuspend> subscribe_resumed_from_suspend() { return resumed().subscribe(); }
void announce_resumed_from_suspend() { resumed().send({}); }

BroadcastReceiver<NetworkReachable> subscribe_network_reachable() { return reachable().subscribe(); }
void announce_network_reachable() { reachable().send({}); }

}  // namespace tessarin::rt
