#include "engine/registry_room/connectivity.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/registry_room/registry_room.hpp"

namespace tessarin::engine::registry_room {

api::ChatSyncState chat_sync_value(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room) {
  if (!sync_configured || !room) return api::ChatSyncState::Local;
  return room->connected ? api::ChatSyncState::Synced : api::ChatSyncState::Connecting;
}

std::string chat_sync_state(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room) {
  return std::string(json::to_value(chat_sync_value(sync_configured, room)).as_string());
}

Connectivity read_connectivity(const RegistryRoom* room, const dochost::DocHost* docs) {
  using api::ConnectivityState;
  Connectivity view;
  if (room && !room->outside_rooms()) {
    view.state = ConnectivityState::Reconnecting;
    auto failure = room->join_failure();
    if (failure) view.last_failure = failure->error;
    if (auto client = room->client()) {
      // In the room: the client redials a dropped socket itself.
      const auto& status = client->status();
      const std::int64_t retry_at = status.retry_at_ms.load();
      if (status.connected.load()) view.state = ConnectivityState::Connected;
      else if (retry_at > 0) view.state = ConnectivityState::Offline;
      if (view.state != ConnectivityState::Connected) {
        view.retry_at_ms = retry_at;
        if (auto error = status.last_error()) view.last_failure = std::move(error);
      }
    } else if (failure && failure->retry_at_ms > 0) {
      view.state = ConnectivityState::Offline;
      view.retry_at_ms = failure->retry_at_ms;
    }
  }
  if (docs) {
    const bool configured = docs->edge().has_value();
    for (const auto& chat : docs->open_chats()) {
      auto status = chat->room_status();
      ChatConnectivity entry{.chat_id = chat->chat_id, .sync_state = chat_sync_value(configured, status)};
      if (status) {
        entry.connected = status->connected;
        entry.pending_pushes = status->pending_pushes;
        entry.delivery_live = status->connected && status->pending_pushes == 0;
      }
      view.chats.push_back(std::move(entry));
    }
    std::sort(view.chats.begin(), view.chats.end(),
              [](const ChatConnectivity& a, const ChatConnectivity& b) { return a.chat_id < b.chat_id; });
  }
  return view;
}

ConnectivityView::ConnectivityView(std::shared_ptr<RegistryRoom> room, std::shared_ptr<dochost::DocHost> docs,
                                   rt::Executor executor, const rt::Clock& clock)
    : room_(std::move(room)), docs_(std::move(docs)), executor_(std::move(executor)), clock_(clock) {
  (void)refresh();
}

ConnectivityView::~ConnectivityView() {
  cancel_.cancel();
  std::lock_guard lock(task_mutex_);
  if (task_) task_->abort();
}

bool ConnectivityView::refresh() {
  auto next = read_connectivity(room_.get(), docs_.get());
  if (view_.get() == next) return false;
  view_.send(std::move(next));
  return true;
}

rt::WatchReceiver<Connectivity> ConnectivityView::subscribe() {
  // A new watcher's first item is now's value, not the last sample's (up
  // to a period old, or the one taken at the engine's open).
  (void)refresh();
  if (executor_ && !started_.exchange(true)) {
    std::lock_guard lock(task_mutex_);
    task_.emplace(rt::spawn(executor_, rt::with_cancel(cancel_, forward(weak_from_this(), clock_))));
  }
  return view_.subscribe();
}

rt::Awaitable<void> ConnectivityView::forward(std::weak_ptr<ConnectivityView> view, const rt::Clock& clock) {
  for (;;) {
    co_await rt::sleep(clock, connectivity_period);
    auto live = view.lock();
    if (!live || live->cancel_.is_cancelled()) co_return;
    (void)live->refresh();
  }
}

rt::Awaitable<void> ConnectivityView::shutdown() {
  cancel_.cancel();
  std::optional<rt::JoinHandle<Result<void>>> task;
  {
    std::lock_guard lock(task_mutex_);
    task = std::move(task_);
    task_.reset();
  }
  if (task) (void)co_await task->join();
}

}  // namespace tessarin::engine::registry_room
