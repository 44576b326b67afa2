// Chats moving from the older generation to their rooms on this device: the
// cutover drops an older open handle once the registry names the chat's
// room (and reopens it when this device hosts the chat), and the sweep
// brings this device's older chats into their rooms one at a time.
#include <set>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr std::int64_t sweep_retry_ms = 600'000;
// How soon an older handle found in use is looked at again.
constexpr auto cutover_recheck = std::chrono::milliseconds(100);

}  // namespace

rt::Awaitable<void> ChatRooms::run_cutover_watch() {
  auto rows = opts_.workspace->watch_chats();
  rt::Select select;
  const rt::Notify never;
  // Moved chats whose older handle was in use when last looked at: a holder
  // may let go at any moment, with no registry change to tell, so they are
  // looked at again on a short tick until they are idle or gone.
  std::set<std::string> held;
  // The first pass reads the registry as it is: rows named before this
  // watch subscribed bring no change of their own.
  bool first = true;
  for (;;) {
    bool registry_changed = first;
    if (!first) {
      std::optional<rt::Instant> recheck;
      if (!held.empty()) recheck = clock().now() + cutover_recheck;
      const auto source = co_await select.ready(rows, rt::DeadlineSource{clock(), recheck, never});
      registry_changed = source == 0;
    }
    std::vector<std::string> moved;
    if (registry_changed) {
      std::optional<decltype(rows.get())> list;
      if (first) {
        list = rows.get();
      } else {
        auto next = co_await rows.next();
        if (!next) co_return;  // the registry is gone
        list = std::move(*next);
      }
      first = false;
      if (*list)
        for (const auto& row : **list)
          if (row.room_gen && *row.room_gen >= 2) moved.push_back(row.id);
      held.clear();
    } else {
      moved.assign(held.begin(), held.end());
      held.clear();
    }
    for (const auto& id : moved) {
      std::shared_ptr<dochost::OpenChat> chat;
      for (const auto& open : host_->open_chats())
        if (open->chat_id == id) chat = open;
      if (!chat || chat->room_gen >= 2 || chat->stale.load()) continue;
      const bool idle = chat->doc.use_count() == 1;  // nobody but the entry holds it
      if (!idle) {
        held.insert(id);
        if (registry_changed && host_->hosts_chat(id)) (void)arm_seed(chat);
        continue;
      }
      chat->stale.store(true);
      LOG_INFO(log_target, "s2 handle dropped on chat2 cutover; watchers resubscribe onto the new room", {"chat", id});
      if (!host_->hosts_chat(id)) continue;
      chat.reset();
      auto host = host_;
      auto reopen = [host, id] { return host->open_chat(id); };
      auto reopened = co_await rt::run_blocking(std::move(reopen));
      if (reopened)
        LOG_INFO(log_target, "reopened as chat2 after cutover drop (host, pending work possible)", {"chat", id});
      else
        LOG_WARN(log_target, "chat2 reopen after cutover drop failed", {"chat", id}, {"error", reopened.error().message()});
    }
  }
}

rt::Awaitable<void> ChatRooms::run_migration_sweep() {
  std::map<std::string, std::int64_t, std::less<>> attempts;
  for (;;) {
    co_await rt::sleep(clock(), opts_.sweep_period);
    const auto now = clock().wall_ms();
    auto list = opts_.workspace->watch_chats().get();
    if (!list) continue;
    std::optional<std::string> picked;
    for (const auto& row : *list) {
      if (row.device_id != host_->device_id() || (row.room_gen && *row.room_gen >= 2)) continue;
      if (auto it = attempts.find(row.id); it != attempts.end() && now - it->second <= sweep_retry_ms) continue;
      picked = row.id;
      break;
    }
    if (!picked) continue;
    attempts[*picked] = now;
    std::shared_ptr<dochost::OpenChat> chat;
    for (const auto& open : host_->open_chats())
      if (open->chat_id == *picked) chat = open;
    if (chat) {
      if (chat->room_gen < 2 && !chat->stale.load()) {
        LOG_DEBUG(log_target, "migration sweep: arming seed on warm s2 chat", {"chat", *picked});
        if (!chat->sync_active.exchange(true) && !arm_seed(chat)) chat->sync_active.store(false);
      }
      continue;
    }
    LOG_DEBUG(log_target, "migration sweep: opening cold s2 chat to seed", {"chat", *picked});
    auto host = host_;
    auto id = *picked;
    auto open = [host, id] { return host->open_chat(id); };
    auto opened = co_await rt::run_blocking(std::move(open));
    if (!opened) LOG_WARN(log_target, "migration sweep open failed", {"chat", id}, {"error", opened.error().message()});
  }
}

}  // namespace tessarin::engine::chat_rooms
