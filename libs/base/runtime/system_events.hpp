// The two process-wide broadcasts: the system resumed from suspend, and the
// network is reachable again.
//
// Whatever notices the event announces it; every link loop subscribes to
// both and cuts its back-off short when one arrives. Subscribers see the
// announcements made after they subscribed. Safe from any thread.
#pragma once

#include "base/runtime/broadcast.hpp"

namespace tessarin::rt {

struct ResumedFromSuspend {};
struct NetworkReachable {};

BroadcastReceiver<ResumedFromSuspend> subscribe_resumed_from_suspend();
void announce_resumed_from_suspend();

BroadcastReceiver<NetworkReachable> subscribe_network_reachable();
void announce_network_reachable();

}  // namespace tessarin::rt
