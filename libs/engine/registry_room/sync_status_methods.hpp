// `SyncStatus`, `WatchConnectivity` and `ProbeSync`: the window's look at
// the sync, its connectivity and its nudge.
#pragma once

#include <memory>

#include "api/engine/sync_status.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::registry_room {

class RegistryRoom;
class ConnectivityView;

// The reply: this device, now, the registry room client's figures (null
// without one) and each open chat's room state, by chat id.
api::SyncStatusReply sync_status(const std::string& device_id, std::int64_t now_ms, const RegistryRoom* room,
                                 const dochost::DocHost* docs);

// Registers `SyncStatus`, `WatchConnectivity` (over the one `view`) and
// `ProbeSync`; the room, the chat document host and the sign-in may be
// absent (`sign_in`: ProbeSync's retry resets nothing).
Result<void> register_sync_status_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RegistryRoom> room,
                                          std::shared_ptr<dochost::DocHost> docs,
                                          std::shared_ptr<ConnectivityView> view,
                                          std::shared_ptr<dispatch::AccountSignIn> sign_in, std::string device_id,
                                          const rt::Clock& clock);

}  // namespace tessarin::engine::registry_room
