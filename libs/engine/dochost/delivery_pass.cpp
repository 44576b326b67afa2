/*
 * Starts background work for chats that already hold commands or queued messages. One entry point
 * snapshots the open chats and spawns a drain-then-send task for each; the other spawns a single
 * task that pages through the store's job notes and opens the chats hosted here. That second task
 * delivers nothing itself, since loading a chat starts the change loop that does.
 */
#include "engine/dochost/delivery_pass.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

rt::Awaitable<void> deliver(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
  co_await drain_command_queue(host, chat, false);
  co_await send_queued_messages(host, chat);
}

// The noted chats, a page at a time, each opened on the blocking pool.
rt::Awaitable<void> open_noted_chats(std::shared_ptr<DocHost> host) {
  std::string after;
  std::size_t opened = 0;
  for (;;) {
    auto list = [host, after] {
      auto listed =
          host->docs()->sync_job_page_blocking(sync::DocsStore::job_deliver, after, sync::DocsStore::max_job_page);
      if (!listed) LOG_WARN(log_target, "the chats with waiting work could not be listed", {"error", listed.error().text()});
      return listed ? std::move(*listed) : std::vector<std::string>{};
    };
    auto page = co_await rt::run_blocking(std::move(list));
    // A failed listing also arrives here as an empty page, so it ends the pass; chats opened from
    // earlier pages stay open.
    if (!page || page->empty()) break;
    // Advances before any chat is opened, so one that fails to open is logged and passed over, not
    // listed again forever.
    after = page->back();
    for (const auto& chat_id : *page) {
      auto open = [host, chat_id]() -> Result<bool> {
        // False means the registry names another device as host: the chat is skipped without a
        // warning and not counted.
        if (!host->hosts_chat(chat_id)) return false;
        auto chat = host->open_chat(chat_id);
        if (!chat) return std::unexpected(chat.error());
        return true;
      };
      auto done = co_await rt::run_blocking(std::move(open));
      if (!done) {
        LOG_WARN(log_target, "a chat with waiting work did not open", {"chat", chat_id},
                 {"error", done.error().chain_text()});
      } else if (*done) {
        ++opened;
      }
    }
  }
  if (opened > 0) LOG_INFO(log_target, "opened the chats holding waiting work", {"chats", opened});
}

}  // namespace

void start_delivery_pass(const std::shared_ptr<DocHost>& host) {
  if (!host || !host->executor()) return;
  // The list is a copy taken under the map's mutex, so spawning runs without that lock and moving
  // the handles out leaves the host's map intact.
  for (auto& chat : host->open_chats())
    (void)host->tasks().spawn(host->executor(), rt::with_cancel(host->shutdown_token(), deliver(host, std::move(chat))));
}

void open_chats_with_waiting_work(const std::shared_ptr<DocHost>& host) {
  if (!host || !host->executor() || !host->docs()) return;
  (void)host->tasks().spawn(host->executor(), rt::with_cancel(host->shutdown_token(), open_noted_chats(host)));
}

}  // namespace tessarin::engine::dochost
