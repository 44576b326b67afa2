/*
 * Turns a nudge into a stored record and then into work: the callback's result is the
 * acknowledgement, decided before any chat is opened, while the chat's wake is spawned on the
 * executor and a failure to open shows only in the log. The callback holds the host weakly; a
 * spawned wake holds it strongly until it ends or the shutdown token cancels it.
 */
#include "engine/device_room/nudge_sink.hpp"

#include "base/log/log.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/task.hpp"
#include "engine/chat_rooms/nudge_admission.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::device_room {

namespace {

constexpr std::string_view log_target = "tessarin_engine::device_room";

// The chat's drain and queued delivery, as after a change of it.
rt::Awaitable<void> wake_chat(std::shared_ptr<dochost::DocHost> host, std::string chat_id) {
  auto chat = co_await host->open(chat_id);
  if (!chat) {
    LOG_WARN(log_target, "device-room: nudged chat did not open", {"chat", chat_id},
             {"error", chat.error().message()});
    co_return;
  }
  co_await dochost::drain_command_queue(host, *chat, false);
  co_await dochost::send_queued_messages(host, *chat);
}

}  // namespace

rpc::device_room::NudgeSink room_nudge_sink(std::weak_ptr<dochost::DocHost> host, rt::Executor executor,
                                            std::shared_ptr<sync::DocsStore> store) {
  // Stays empty without a store, and the callback then answers false.
  std::optional<chat_rooms::NudgeAdmission> admission;
  if (store) admission.emplace(std::move(store));
  return [host = std::move(host), executor = std::move(executor), admission](std::string_view chat_id) {
    // Not recorded: not acknowledged, so the sender nudges again.
    if (!admission || !(*admission)(chat_id)) return false;
    auto docs = host.lock();
    // The nudge is recorded by now, so true is right even with no host to wake.
    if (!docs || chat_id == sync::DocsStore::all_docs) return true;
    (void)docs->tasks().spawn(executor, rt::with_cancel(docs->shutdown_token(), wake_chat(docs, std::string(chat_id))));
    return true;
  };
}

}  // namespace tessarin::engine::device_room
