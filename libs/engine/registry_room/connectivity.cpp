#include "engine/registry_room/connectivity.hpp"

#include <algorithm>

#include "engine/dochost/doc_host.hpp"
#include "engine/registry_room/registry_room.hpp"

namespace tessarin::engine::registry_room {

std::string chat_sync_state(bool sync_configured, const std::optional<sync::ChatSyncStatus>& room) {
  if (!sync_configured || !room) return "local";
  return room->connected ? "synced" : "connecting";
}

Connectivity read_connectivity(const RegistryRoom* room, const dochost::DocHost* docs) {
  Connectivity view{.state = "local"};
  if (room) {
    auto client = room->client();
    view.state = client && client->stats().connected ? "connected" : "connecting";
    if (auto failure = room->join_failure()) {
      view.last_failure = failure->error;
      if (!client) view.retry_at_ms = failure->retry_at_ms;
    }
  }
  if (docs) {
    const bool configured = docs->edge().has_value();
    for (const auto& chat : docs->open_chats()) {
      auto status = chat->room_status();
      ChatConnectivity entry{.chat_id = chat->chat_id, .sync_state = chat_sync_state(configured, status)};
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
