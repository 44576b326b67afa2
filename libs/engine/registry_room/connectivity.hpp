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

#include "base/json/record.hpp"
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

// "local" (no sync service), "synced" (its room's socket is live) or
// "connecting".
std::string chat_sync_state(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room);

struct ChatConnectivity {
  std::string chat_id;
  std::string sync_state;
  bool connected = false;
  // Sync carries the chat's commands now: live with nothing to push.
  bool delivery_live = false;
  std::uint64_t pending_pushes = 0;
  friend bool operator==(const ChatConnectivity&, const ChatConnectivity&) = default;
};
TESSARIN_JSON_RECORD(ChatConnectivity, "ChatConnectivity",
  (chat_id, "chatId", required),
  (sync_state, "syncState", required),
  (connected, "connected", required),
  (delivery_live, "deliveryLive", required),
  (pending_pushes, "pendingPushes", required));

struct Connectivity {
  // "local" without a sync service, "connected" while the registry room's
  // socket is live, else "connecting".
  std::string state = "local";
  std::optional<std::int64_t> retry_at_ms;  // the next join attempt
  std::optional<std::string> last_failure;  // the last join's error
  std::vector<ChatConnectivity> chats;      // by chat id
  friend bool operator==(const Connectivity&, const Connectivity&) = default;
};
TESSARIN_JSON_RECORD(Connectivity, "Connectivity",
  (state, "state", required),
  (retry_at_ms, "retryAtMs", optional, write_null),
  (last_failure, "lastFailure", optional, write_null),
  (chats, "chats", required));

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
