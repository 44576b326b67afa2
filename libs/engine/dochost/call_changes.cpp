/*
 * The constructor takes the hold and, where the chat has a publisher, routes the document's
 * changes through it; `held` and `durable` answer from what it obtained.
 */
#include "engine/dochost/call_changes.hpp"

#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

CallChanges::CallChanges(DocHost& host, OpenChat& chat, rt::Instant until)
    : host_(host), chat_(chat), bounded_(until), hold_(chat.change_hold, until) {
  // Either early return leaves `scope_` empty, so `ahead()` is false; without the hold, `held()`
  // and `durable()` also fail.
  if (!hold_.owns_lock() || chat.closed.load(std::memory_order_acquire)) return;
  auto publisher = chat.local_update_publisher();
  if (!publisher) return;
  scope_.emplace(chat.doc->keep_changes([&chat, publisher](std::span<const std::uint8_t> update) -> Result<void> {
    // A chat its workspace left keeps nothing more.
    if (chat.closed.load(std::memory_order_acquire))
      return fail(Error::store("the chat's workspace was left; its change was not saved"));
    return publisher->keep(update);
  }));
}

Result<void> CallChanges::held() const {
  if (hold_.owns_lock()) return {};
  return fail(Error::store(sync::held_store_error().text()));
}

Result<void> CallChanges::durable() {
  if (auto h = held(); !h) return h;
  // A chat closed since construction goes to `make_durable` even when `ahead()` is true.
  if (!ahead() || chat_.closed.load(std::memory_order_acquire)) return host_.make_durable(chat_);
  host_.note_waiting_work(chat_);
  return {};
}

}  // namespace tessarin::engine::dochost
