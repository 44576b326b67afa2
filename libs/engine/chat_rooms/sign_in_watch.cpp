// The chat rooms follow the sign-in: a sign-out leaves every room, another
// organisation leaves them; the admission joins again, with the new
// credentials, only the chats of the new organisation's registry.
#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

}  // namespace

void ChatRooms::leave_every_room(std::string_view message) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(rooms_mu_);
    for (const auto& [id, room] : rooms_)
      if (!tearing_down_.contains(id)) ids.push_back(id);
    for (const auto& id : ids) tearing_down_.insert(id);
  }
  if (ids.empty()) return;
  std::map<std::string, std::shared_ptr<dochost::OpenChat>, std::less<>> open;
  for (auto& chat : host_->open_chats()) open.emplace(chat->chat_id, chat);
  for (auto& id : ids) {
    LOG_INFO(log_target, message, {"chat", id});
    auto it = open.find(id);
    auto chat = it != open.end() ? it->second : nullptr;
    (void)tasks_.spawn(host_->executor(), close_room(std::move(id), std::move(chat)));
  }
}

rt::Awaitable<void> ChatRooms::run_sign_in_watch() {
  auto changes = opts_.tokens->subscribe();
  std::string org = opts_.current_org ? opts_.current_org() : std::string();
  for (;;) {
    auto token = co_await opts_.tokens->access_token();
    const bool out = !token && token.error().kind == rpc::AccessTokenErrorKind::SignedOut;
    // Set first: no admission joins a room while the rooms are left.
    const bool was_out = signed_out_.exchange(out);
    if (out && !was_out) leave_every_room("chat2 credentials removed; leaving room");
    if (!out && opts_.current_org) {
      auto now = opts_.current_org();
      if (now != org) {
        org = std::move(now);
        leave_every_room("chat2 organisation changed; leaving room");
      }
    }
    if (!co_await changes.next()) co_return;
  }
}

}  // namespace tessarin::engine::chat_rooms
