#include "engine/dochost/queue_command.hpp"

#include "base/runtime/blocking.hpp"
#include "engine/dochost/call_changes.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"
#include "engine/dochost/relay_delivery.hpp"

namespace tessarin::engine::dochost {

rt::Awaitable<Result<api::QueuedCommandReply>> queue_command(std::shared_ptr<DocHost> host,
                                                             api::QueueCommandParams params) {
  const auto until = sync::call_store_deadline();
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  doc::SessionCommandEntry entry;
  entry.id = new_queue_id();
  entry.payload = std::move(params.command);
  entry.issued_by = host->device_id();
  entry.issued_at = host->clock().wall_ms();
  entry.expires_at = entry.issued_at + queued_command_lifetime_ms;
  entry.agent = std::move(params.agent_origin);
  const bool prompt = std::holds_alternative<doc::command::Run>(entry.payload) ||
                      std::holds_alternative<doc::command::Steer>(entry.payload);
  // Held until the command is kept or taken back: the drain carries out
  // no command whose call is refused.
  auto held = co_await chat->send_lock.lock();
  auto append = [host, chat, entry, prompt, until]() -> Result<doc::SessionCommandEntry> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    // A command is based on the transcript's last message, so the drain can
    // tell a command issued before a later turn.
    auto stamped = entry;
    if (auto last = chat->doc->last_message_id()) stamped.based_on = doc::CommandBasedOn{std::move(*last), std::nullopt};
    if (auto r = chat->doc->append_command(stamped); !r) return std::unexpected(doc_error(r.error()));
    // Kept in the same job: the answer says the command is stored. One
    // that cannot be stored never enters the document (or, in a chat kept
    // the older way, leaves it before the refusal).
    if (auto r = changes.durable(); !r) {
      if (!changes.ahead()) take_back_commands(*chat, {stamped.id});
      return std::unexpected(r.error());
    }
    if (prompt) host->unarchive_on_send(chat->chat_id);
    host->schedule_remote_wake(chat->chat_id);
    return stamped;
  };
  auto appended = co_await rt::run_blocking(std::move(append));
  held.unlock();
  if (!appended) co_return std::unexpected(appended.error());
  // Another device hosting the chat gets it by sync, woken, and by relay;
  // on this device the drain, woken by the change, carries it out.
  auto id = entry.id;
  spawn_relay(host, params.chat_id, std::move(*appended), std::move(params.transfers));
  co_return api::QueuedCommandReply{std::move(id)};
}

}  // namespace tessarin::engine::dochost
