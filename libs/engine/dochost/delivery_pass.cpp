#include "engine/dochost/delivery_pass.hpp"

#include "base/runtime/cancellation.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

rt::Awaitable<void> deliver(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
  co_await drain_command_queue(host, chat, false);
  co_await send_queued_messages(host, chat);
}

}  // namespace

void start_delivery_pass(const std::shared_ptr<DocHost>& host) {
  if (!host || !host->executor()) return;
  for (auto& chat : host->open_chats())
    (void)host->tasks().spawn(host->executor(), rt::with_cancel(host->shutdown_token(), deliver(host, std::move(chat))));
}

}  // namespace tessarin::engine::dochost
