#include "engine/dochost/queued_messages.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/call_changes.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

// A queue change made on the blocking pool; `changed` says whether the
// watchers and the store need to hear of it. The change is stored before
// it is made (`CallChanges`), or else kept until durable, and the watchers
// hear of it in the same job; a change that cannot be stored never happens
// (or is taken back) before the watchers hear anything. The caller holds
// `send_lock`, so delivery never sends what is taken back.
template <class Work>
rt::Awaitable<Result<bool>> change_queue(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat, Work work,
                                         rt::Instant until) {
  auto change = [host, chat, work = std::move(work), until]() mutable -> Result<bool> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    auto before = chat->doc->read_queue();
    auto changed = work();
    if (!changed) return fail(doc_error(changed.error()));
    if (!*changed) return false;
    if (auto kept = keep_queue_change(*host, *chat, changes, before); !kept) return std::unexpected(kept.error());
    return true;
  };
  auto changed = co_await rt::run_blocking(std::move(change));
  co_return changed;
}

// Send or steer now: the message becomes its command(s) under `send_lock`.
rt::Awaitable<Result<api::SentReply>> send_now(std::shared_ptr<DocHost> host, api::QueuedMessageParams params,
                                               SendMode mode) {
  const auto until = sync::call_store_deadline();
  if (auto hosted = check_hosted(*host, params.chat_id); !hosted) co_return std::unexpected(hosted.error());
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  auto held = co_await chat->send_lock.lock();

  // Kept in the same job, or taken back whole: the commands go and the
  // message returns to its place (the drain does not carry a command out
  // before its own ledger write, which fails alike while nothing can be
  // stored).
  auto take = [host, chat, id = std::move(params.id), mode, until]() -> Result<bool> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    auto queue = chat->doc->read_queue();
    auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& e) { return e.id == id; });
    if (it == queue.end()) return false;
    if (mode == SendMode::SteerNow && !it->request.attachments.empty())
      return fail("messages with attachments cannot be steered mid-turn");
    if (it->delivery_gate) return fail("queued message is blocked for editing or review");
    auto probe = host->session_probe();
    const bool running = probe && probe->turn_running(chat->chat_id);
    std::vector<std::string> commands;
    auto build = [&](const doc::QueuedMessageEntry& m) {
      auto built = commands_for_message(*host, *chat, m, mode, running);
      for (const auto& c : built) commands.push_back(c.id);
      return built;
    };
    auto taken = chat->doc->take_queued_into_commands(id, build);
    if (!taken) return fail(doc_error(taken.error()));
    if (!*taken) return false;
    forget_held_prompt(*chat, id);
    // The user sent by hand: automatic sending resumes.
    chat->queue_paused.store(false, std::memory_order_release);
    if (auto kept = changes.durable(); !kept) {
      if (!changes.ahead()) {
        take_back_commands(*chat, commands);
        take_back_queue(*host, *chat, queue);
      }
      return std::unexpected(kept.error());
    }
    host->publish_queue(*chat);
    return true;
  };
  auto sent = co_await rt::run_blocking(std::move(take));
  if (!sent) co_return std::unexpected(sent.error());
  co_return api::SentReply{*sent};
}

}  // namespace

rt::Awaitable<Result<api::QueuedIdReply>> queue_message(std::shared_ptr<DocHost> host, api::QueueMessageParams params,
                                                        std::optional<doc::AgentOrigin> agent) {
  return queue_message_as(std::move(host), std::move(params), new_queue_id(), std::move(agent));
}

rt::Awaitable<Result<api::QueuedIdReply>> queue_message_as(std::shared_ptr<DocHost> host, api::QueueMessageParams params,
                                                           std::string entry_id, std::optional<doc::AgentOrigin> agent) {
  const auto until = sync::call_store_deadline();
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  doc::QueuedMessageEntry entry;
  entry.id = std::move(entry_id);
  entry.request = std::move(params.request);
  entry.hold_for_turn_end = params.hold_for_turn_end;
  entry.agent = std::move(agent);
  entry.issued_by = host->device_id();
  entry.issued_at = host->clock().wall_ms();
  auto held = co_await chat->send_lock.lock();
  // On the device that hosts the chat, a message that is the whole queue of
  // an idle chat goes on to its command(s) in the same job and the same
  // store commit: what the chat's delivery would do next, one trip and one
  // commit sooner. Anything else the change loop's delivery sends as before.
  auto probe = host->session_probe();
  if (!probe || host->shutdown_token().is_cancelled() || !host->hosts_chat(chat->chat_id)) probe = nullptr;
  auto change = [host, chat, entry, probe, until]() -> Result<void> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    auto before = chat->doc->read_queue();
    if (auto r = chat->doc->append_queued_message(entry); !r) return fail(doc_error(r.error()));
    std::vector<std::string> made;
    if (probe && before.empty() && takes_a_prompt(*chat, *probe) && missing_queued_attachments(*host, entry).empty())
      if (auto taken = take_into_commands(*host, *chat, entry.id, &made); !taken) {
        LOG_WARN(queue_log_target, "queued send failed", {"chat", chat->chat_id}, {"error", taken.error().message()});
        chat->queue_paused.store(true, std::memory_order_release);
      }
    if (auto kept = changes.durable(); !kept) {
      if (!changes.ahead()) {
        take_back_commands(*chat, made);
        take_back_queue(*host, *chat, before);
      }
      return std::unexpected(kept.error());
    }
    host->publish_queue(*chat);
    // The send unarchives the chat and wakes the device that hosts it, when
    // that is another one.
    host->unarchive_on_send(chat->chat_id);
    host->schedule_remote_wake(chat->chat_id);
    return {};
  };
  auto changed = co_await rt::run_blocking(std::move(change));
  if (!changed) co_return std::unexpected(changed.error());
  co_return api::QueuedIdReply{std::move(entry.id)};
}

rt::Awaitable<Result<api::ChangedReply>> update_queued_message(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params) {
  const auto until = sync::call_store_deadline();
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  auto held = co_await chat->send_lock.lock();
  auto update = [host, chat, params = std::move(params)] {
    return chat->doc->update_queued_text(params.id, params.text, host->clock().wall_ms());
  };
  auto changed = co_await change_queue(host, chat, std::move(update), until);
  if (!changed) co_return std::unexpected(changed.error());
  co_return api::ChangedReply{*changed};
}

rt::Awaitable<Result<api::ChangedReply>> move_queued_message(std::shared_ptr<DocHost> host,
                                                             api::QueuedMessageParams params) {
  const auto until = sync::call_store_deadline();
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  auto held = co_await chat->send_lock.lock();
  auto move = [chat, params = std::move(params)] {
    return chat->doc->move_queued_message(params.id, static_cast<std::size_t>(params.to_index));
  };
  auto changed = co_await change_queue(host, chat, std::move(move), until);
  if (!changed) co_return std::unexpected(changed.error());
  co_return api::ChangedReply{*changed};
}

rt::Awaitable<Result<api::RemovedReply>> remove_queued_message(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params) {
  const auto until = sync::call_store_deadline();
  if (auto hosted = check_hosted(*host, params.chat_id); !hosted) co_return std::unexpected(hosted.error());
  auto opened = co_await host->open(params.chat_id, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  auto held = co_await chat->send_lock.lock();
  auto remove = [chat, id = std::move(params.id)] {
    auto guard = chat->doc->lock();
    return chat->doc->remove_queued_message(guard, id);
  };
  auto removed = co_await change_queue(host, chat, std::move(remove), until);
  if (!removed) co_return std::unexpected(removed.error());
  co_return api::RemovedReply{*removed};
}

rt::Awaitable<Result<api::SentReply>> send_queued_message_now(std::shared_ptr<DocHost> host,
                                                              api::QueuedMessageParams params) {
  return send_now(std::move(host), std::move(params), SendMode::SendNow);
}

rt::Awaitable<Result<api::SentReply>> steer_queued_message_now(std::shared_ptr<DocHost> host,
                                                               api::QueuedMessageParams params) {
  return send_now(std::move(host), std::move(params), SendMode::SteerNow);
}

rt::Awaitable<Result<ViewSubscription<std::vector<doc::QueuedMessageEntry>>>> watch_queue(
    std::shared_ptr<DocHost> host, std::string chat_id) {
  auto opened = co_await host->open(std::move(chat_id));
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  // Subscribed before the publication, so the view handed over is current.
  // While a call holds `send_lock` its change may still be taken back: the
  // view as last published is handed over, and the call publishes its own.
  auto subscription = host->subscribe_queue(*chat);
  if (auto free = chat->send_lock.try_lock()) {
    auto publish = [host, chat, free = std::move(*free)] { host->publish_queue(*chat); };
    (void)co_await rt::run_blocking(std::move(publish));
  }
  co_return subscription;
}

}  // namespace tessarin::engine::dochost
