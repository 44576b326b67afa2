/*
 * Waits on the session table's change watch and, after a change, runs delivery for the open chats
 * in turn. The loop is spawned under the host's shutdown token and holds the host while it runs.
 */
#include "engine/dochost/queue_redelivery.hpp"

#include "base/runtime/cancellation.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

rt::Awaitable<void> redeliver_on_changes(std::shared_ptr<DocHost> host, rt::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    auto changed = co_await changes.next();
    if (!changed) co_return;  // the session table is gone
    // Copied out under the table's lock; each delivery runs without it.
    auto open = host->open_chats();
    for (auto& chat : open) {
      // Asked before each chat, so a shutdown during a long pass skips the remaining chats.
      if (host->shutdown_token().is_cancelled()) co_return;
      co_await send_queued_messages(host, std::move(chat));
    }
  }
}

}  // namespace

void start_queue_redelivery(const std::shared_ptr<DocHost>& host, rt::WatchReceiver<std::uint64_t> session_changes) {
  // Without a host or an executor nothing is spawned, and the caller is not told.
  if (!host || !host->executor()) return;
  (void)host->tasks().spawn(host->executor(),
                            rt::with_cancel(host->shutdown_token(), redeliver_on_changes(host, std::move(session_changes))));
}

}  // namespace tessarin::engine::dochost
