#include "engine/dochost/change_loop.hpp"

#include <optional>

#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/errors.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

rt::Awaitable<void> drain_commands(const std::shared_ptr<DocHost>& host, const std::shared_ptr<OpenChat>& chat,
                                   bool control_only) {
  co_await drain_command_queue(host, chat, control_only);
}

// The work note goes once the drain and the delivery leave nothing waiting
// (a look only while a note stands, and the store only once the document
// shows nothing waiting).
rt::Awaitable<void> settle_work_note(const std::shared_ptr<DocHost>& host, const std::shared_ptr<OpenChat>& chat) {
  if (!chat->work_noted.load(std::memory_order_acquire) || DocHost::holds_waiting_work(*chat)) co_return;
  auto clear = [host, chat] { host->clear_waiting_work(*chat); };
  (void)co_await rt::run_blocking(std::move(clear));
}

// Edit leases the document carried when it was loaded run out on this
// host's clock like any other.
void schedule_loaded_leases(DocHost& host, const std::shared_ptr<OpenChat>& chat) {
  for (const auto& entry : chat->doc->read_queue()) {
    if (!entry.delivery_gate) continue;
    if (const auto* editing = std::get_if<doc::gate::Editing>(&*entry.delivery_gate))
      host.schedule_lease_expiry(chat, entry.id, editing->lease_id, editing->expires_at_ms);
  }
}

// The host and the chat for one step; none when either is gone, or when
// the host closed the chat (it writes nothing any more) unless the step
// only reads it.
struct Step {
  std::shared_ptr<DocHost> host;
  std::shared_ptr<OpenChat> chat;
  explicit operator bool() const { return host && chat; }
};
Step resolve(const std::weak_ptr<DocHost>& host, const std::weak_ptr<OpenChat>& chat, bool reads_only = false) {
  Step step{host.lock(), chat.lock()};
  if (!step) return {};
  if (!reads_only && step.chat->closed.load(std::memory_order_acquire)) return {};
  return step;
}

// The host's shutdown token; none when the host is gone.
std::optional<rt::CancellationToken> shutdown_token_of(const std::weak_ptr<DocHost>& weak_host) {
  auto host = weak_host.lock();
  if (!host) return std::nullopt;
  return host->shutdown_token();
}

// The settle work: the save and an eviction pass. Ends with the chat's
// `settling` flag down again.
rt::Awaitable<void> settle_chat(std::weak_ptr<DocHost> weak_host, std::weak_ptr<OpenChat> weak_chat) {
  {
    auto settling = resolve(weak_host, weak_chat);
    if (!settling) co_return;
    struct Lower {
      OpenChat& chat;
      ~Lower() { chat.settling.store(false, std::memory_order_release); }
    } lower{*settling.chat};
    // Every changed chat is saved here, whatever its generation and
    // whether or not it syncs. The tail upload and the threshold
    // checkpoint of a chat in a chat2 room join this step with the rooms.
    // One snapshot export at a time across chats (the snapshot writers
    // take the same gate): each holds a copy of its whole document.
    auto gate = co_await settling.host->docs()->write_gate().lock();
    auto save = [host = settling.host, chat = settling.chat] { host->save_settled(*chat); };
    co_await rt::run_blocking(std::move(save));
  }
  auto evicting = weak_host.lock();
  if (!evicting) co_return;
  auto evict = [host = evicting] { host->evict_lru(); };
  co_await rt::run_blocking(std::move(evict));
}

// The queue's watchers hear of a change only while no call holds the chat's
// `send_lock`: that call's change may still be refused and taken back, and
// it publishes the queue itself once the change is kept or taken back. A
// change seen meanwhile is published once the lock is free (one waiting
// task per chat), so one that came from elsewhere is not left unannounced.
std::optional<rt::LockGuard> queue_publication(const Step& step) {
  if (auto free = step.chat->send_lock.try_lock()) return free;
  if (step.chat->queue_publication_waits.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  auto wait = [weak_host = std::weak_ptr<DocHost>(step.host), weak_chat = step.chat->weak()]() -> rt::Awaitable<void> {
    auto chat = weak_chat.lock();
    if (!chat) co_return;
    auto held = co_await chat->send_lock.lock();
    chat->queue_publication_waits.store(false, std::memory_order_release);
    // Here, as the cheap refresh does: no trip to the pool with the lock held.
    if (auto host = weak_host.lock()) host->publish_queue(*chat);
  };
  (void)step.host->tasks().spawn(step.host->executor(), std::move(wait));
  return std::nullopt;
}

}  // namespace

rt::Awaitable<void> chat_change_loop(std::weak_ptr<DocHost> weak_host, std::weak_ptr<OpenChat> weak_chat,
                                     rt::WatchReceiver<std::uint64_t> changes) {
  rt::CancellationToken shutdown;
  const rt::Clock* clock = nullptr;
  {
    auto start = resolve(weak_host, weak_chat);
    if (!start) co_return;
    shutdown = start.host->shutdown_token();
    clock = &start.host->clock();
    (void)start.host->tasks().spawn(start.host->executor(), control_drain_loop(weak_host, weak_chat, changes));
    (void)start.host->tasks().spawn(start.host->executor(), view_refresh_loop(weak_host, weak_chat, changes));
    auto leases = [host = start.host, chat = start.chat] { schedule_loaded_leases(*host, chat); };
    (void)co_await rt::run_blocking(std::move(leases));
    co_await drain_commands(start.host, start.chat, false);
    co_await send_queued_messages(start.host, start.chat);
    co_await settle_work_note(start.host, start.chat);
  }
  std::optional<rt::Instant> settle_at;
  for (;;) {
    bool settle = false;
    if (settle_at) {
      auto left = *settle_at - clock->now();
      if (left <= rt::Duration::zero()) {
        settle = true;
      } else {
        auto woke_or_due = co_await rt::with_cancel(shutdown, rt::with_timeout(*clock, left, changes.next()));
        if (!woke_or_due && !rt::is_timeout(woke_or_due.error())) co_return;  // shut down
        if (woke_or_due && !*woke_or_due) co_return;  // no sender left: the chat is gone
        settle = !woke_or_due;
      }
    } else {
      auto woke = co_await rt::with_cancel(shutdown, changes.next());
      if (!woke || !*woke) co_return;
    }

    if (settle) {
      settle_at.reset();
      auto settling = resolve(weak_host, weak_chat);
      if (!settling) co_return;
      // A task of its own: the drain and the delivery go on while a long
      // chat is saved. A settle still under way covers this one's changes
      // too when it is done with them; the next burst settles again.
      if (!settling.chat->settling.exchange(true, std::memory_order_acq_rel))
        (void)settling.host->tasks().spawn(settling.host->executor(), settle_chat(weak_host, weak_chat));
      else
        settle_at = clock->now() + chat_settle_delay;
      continue;
    }

    {
      auto changed = resolve(weak_host, weak_chat);
      if (!changed) co_return;
      co_await drain_commands(changed.host, changed.chat, false);
      co_await send_queued_messages(changed.host, changed.chat);
      co_await settle_work_note(changed.host, changed.chat);
    }
    // Later changes of the burst leave the moment where it is.
    if (!settle_at) settle_at = clock->now() + chat_settle_delay;
  }
}

rt::Awaitable<void> control_drain_loop(std::weak_ptr<DocHost> weak_host, std::weak_ptr<OpenChat> weak_chat,
                                       rt::WatchReceiver<std::uint64_t> changes) {
  auto shutdown = shutdown_token_of(weak_host);
  if (!shutdown) co_return;
  for (;;) {
    {
      auto step = resolve(weak_host, weak_chat);
      if (!step) co_return;
      co_await drain_commands(step.host, step.chat, true);
    }
    auto woke = co_await rt::with_cancel(*shutdown, changes.next());
    if (!woke || !*woke) co_return;
  }
}

rt::Awaitable<void> view_refresh_loop(std::weak_ptr<DocHost> weak_host, std::weak_ptr<OpenChat> weak_chat,
                                      rt::WatchReceiver<std::uint64_t> changes) {
  auto shutdown = shutdown_token_of(weak_host);
  if (!shutdown) co_return;
  for (;;) {
    auto woke = co_await rt::with_cancel(*shutdown, changes.next());
    if (!woke || !*woke) co_return;
    auto step = resolve(weak_host, weak_chat, true);
    if (!step) co_return;
    // A streaming reply's change reads one message again: done here, the
    // window hears of it without two trips through the blocking pool.
    if (step.chat->transcript.refresh_if_cheap(*step.chat->doc, step.chat->chat_id)) {
      if (auto publication = queue_publication(step)) step.host->publish_queue(*step.chat);
      continue;
    }
    auto refresh = [step = std::move(step)] {
      step.chat->transcript.refresh(*step.chat->doc, step.chat->chat_id);
      if (auto publication = queue_publication(step)) step.host->publish_queue(*step.chat);
    };
    co_await rt::run_blocking(std::move(refresh));
  }
}

}  // namespace tessarin::engine::dochost
