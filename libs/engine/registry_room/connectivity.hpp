// The connectivity view the window's `WatchConnectivity` streams: how this
// engine reaches the account's registry room and each open chat's room.
// Its source is sampled (the registry room's join state and client
// figures, each open chat's room status) once a second by one forwarder
// task, started by the first watch and living until the engine stops; a
// sample equal to the last one wakes no reader.
//
// Thread-safe; the forwarder holds the view weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/watch_items/status_items.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::registry_room {

class RegistryRoom;

inline constexpr std::chrono::seconds connectivity_period{1};

// Local (no sync service, or no room client), synced (its room's socket is
// live) or connecting; `chat_sync_state` is its text, as `SyncStatus`
// writes it.
api::ChatSyncState chat_sync_value(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room);
std::string chat_sync_state(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room);

using ChatConnectivity = api::ChatConnectivity;
using Connectivity = api::Connectivity;

// The registry room's state: disabled without a room, or outside every
// room while the sign-in names no organisation (the engine syncs nothing),
// connected while its socket is live, offline while a failed
// join or dial waits for its next attempt (`retry_at_ms`, wall
// milliseconds), reconnecting while any other join or dial is under way;
// 0 when no attempt waits. The last failure's text stays until a join.

Connectivity read_connectivity(const RegistryRoom* room, const dochost::DocHost* docs);

class ConnectivityView : public std::enable_shared_from_this<ConnectivityView> {
public:
  ConnectivityView(std::shared_ptr<RegistryRoom> room, std::shared_ptr<dochost::DocHost> docs, rt::Executor executor,
                   const rt::Clock& clock);
  ~ConnectivityView();
  // A receiver of the view; the first call starts the forwarder.
  rt::WatchReceiver<Connectivity> subscribe();
  // Takes one sample now; true when it changed the view.
  bool refresh();
  rt::Awaitable<void> shutdown();

private:
  static rt::Awaitable<void> forward(std::weak_ptr<ConnectivityView> view, const rt::Clock& clock);

  std::shared_ptr<RegistryRoom> room_;
  std::shared_ptr<dochost::DocHost> docs_;
  rt::Executor executor_;
  const rt::Clock& clock_;
  rt::WatchSender<Connectivity> view_{Connectivity{}};
  std::atomic<bool> started_{false};
  rt::CancellationToken cancel_;
  std::optional<rt::JoinHandle<Result<void>>> task_;
  std::mutex task_mutex_;
};

}  // namespace tessarin::engine::registry_room
