// The tool payloads a turn kept in full in its reply move into sidecars
// once the reply is finished: each is stored on the blob route first, and
// only when the service acknowledged it does the part give the payload up
// for its references and preview. A device that cannot reach the service
// keeps the full payload in the reply and tries again every retry period;
// an engine stopped between the two steps stores it again (the same
// bytes under the same name) when the chat is next admitted, and a reply
// that comes back only with the room's catch-up is taken up once that is
// done.
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "doc/chat/tool_payloads.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

// A reference `FetchToolBlob` would refuse is never written: such a
// payload stays in the reply.
bool movable(std::string_view chat_id, const doc::KeptToolPayload& payload) {
  const std::string base = std::string(chat_id) + "/" + payload.part_id;
  return valid_blob_ref(base) && valid_blob_ref(base + ".diff");
}

}  // namespace

void ChatRooms::move_tool_payloads(const std::shared_ptr<dochost::OpenChat>& chat,
                                   std::optional<std::string> message_id) {
  if (!chat || stop_.is_cancelled()) return;
  {
    std::lock_guard lock(rooms_mu_);
    auto& moves = payload_moves_[chat->chat_id];
    if (message_id) moves.messages.insert(std::move(*message_id));
    else moves.all = true;
    if (moves.running) return;
    moves.running = true;
  }
  (void)tasks_.spawn(host_->executor(), run_payload_moves(chat, chat->chat_id));
}

void ChatRooms::move_tool_payloads_after_catch_up(const std::shared_ptr<dochost::OpenChat>& chat) {
  bool scan = false;
  {
    std::lock_guard lock(rooms_mu_);
    scan = payloads_scanned_caught_up_.insert(chat->chat_id).second;
  }
  if (scan) move_tool_payloads(chat, std::nullopt);
}

rt::Awaitable<void> ChatRooms::run_payload_moves(std::weak_ptr<dochost::OpenChat> weak, std::string chat_id) {
  for (;;) {
    PayloadMoves asked;
    {
      std::lock_guard lock(rooms_mu_);
      auto it = payload_moves_.find(chat_id);
      if (it == payload_moves_.end()) co_return;
      if (!it->second.all && it->second.messages.empty()) {
        payload_moves_.erase(it);
        co_return;
      }
      asked.all = std::exchange(it->second.all, false);
      asked.messages = std::exchange(it->second.messages, {});
    }
    auto chat = weak.lock();
    if (!chat || chat->stale.load()) {
      // The payloads stay in the replies; the chat's next admission looks
      // for them again.
      std::lock_guard lock(rooms_mu_);
      payload_moves_.erase(chat_id);
      payloads_scanned_.erase(chat_id);
      payloads_scanned_caught_up_.erase(chat_id);
      co_return;
    }
    PayloadMoves request = asked;
    auto done = co_await move_payloads_of(std::move(chat), std::move(request));
    if (done) continue;
    {
      std::lock_guard lock(rooms_mu_);
      auto& moves = payload_moves_[chat_id];
      moves.all = moves.all || asked.all;
      moves.messages.merge(asked.messages);
    }
    co_await rt::sleep(clock(), opts_.payload_retry);
  }
}

rt::Awaitable<bool> ChatRooms::move_payloads_of(std::shared_ptr<dochost::OpenChat> chat, PayloadMoves asked) {
  const std::string chat_id = chat->chat_id;
  auto doc = chat->doc;
  chat.reset();
  auto read = [doc, device = host_->device_id(), asked]() -> Result<std::vector<doc::KeptToolPayload>> {
    if (asked.all) return doc::kept_tool_payloads(*doc, device);
    std::vector<doc::KeptToolPayload> out;
    for (const auto& message : asked.messages) {
      auto kept = doc::kept_tool_payloads(*doc, device, message);
      if (!kept) return std::unexpected(kept.error());
      for (auto& payload : *kept) out.push_back(std::move(payload));
    }
    return out;
  };
  auto kept = co_await rt::run_blocking(std::move(read));
  if (!kept) {
    LOG_WARN(log_target, "tool payloads unreadable; they stay in the replies", {"chat", chat_id},
             {"error", kept.error().message()});
    co_return true;
  }
  const auto client = sidecars();
  for (const auto& payload : *kept) {
    if (!movable(chat_id, payload)) continue;
    if (payload.output) {
      std::string ns = chat_id;
      std::string name = payload.part_id;
      std::string text = *payload.output;
      std::string type = "text/plain; charset=utf-8";
      auto stored = co_await client.store(std::move(ns), std::move(name), std::move(text), std::move(type));
      if (!stored) co_return false;
    }
    if (payload.diff) {
      std::string ns = chat_id;
      std::string name = payload.part_id + ".diff";
      std::string body = json::write(*payload.diff);
      std::string type = "application/json";
      auto stored = co_await client.store(std::move(ns), std::move(name), std::move(body), std::move(type));
      if (!stored) co_return false;
    }
    auto replace = [doc, payload] { return doc::replace_kept_payload(*doc, payload); };
    auto replaced = co_await rt::run_blocking(std::move(replace));
    if (!replaced) {
      LOG_WARN(log_target, "tool payload kept in its reply", {"chat", chat_id}, {"part", payload.part_id},
               {"error", replaced.error().message()});
    } else if (*replaced) {
      payloads_moved_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  co_return true;
}

}  // namespace tessarin::engine::chat_rooms
