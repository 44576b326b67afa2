#include "engine/dochost/call_changes.hpp"

#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

CallChanges::CallChanges(DocHost& host, OpenChat& chat) : host_(host), chat_(chat), hold_(chat.change_hold) {
  if (chat.closed.load(std::memory_order_acquire)) return;
  auto publisher = chat.local_update_publisher();
  if (!publisher) return;
  scope_.emplace(chat.doc->keep_changes([&chat, publisher](std::span<const std::uint8_t> update) -> Result<void> {
    // A chat its workspace left keeps nothing more.
    if (chat.closed.load(std::memory_order_acquire))
      return fail(Error::store("the chat's workspace was left; its change was not saved"));
    return publisher->keep(update);
  }));
}

Result<void> CallChanges::durable() {
  if (!ahead() || chat_.closed.load(std::memory_order_acquire)) return host_.make_durable(chat_);
  host_.note_waiting_work(chat_);
  return {};
}

}  // namespace tessarin::engine::dochost
