/*
 * Lets one editor at a time hold a queued message while its text is changed. The lease lives in
 * the message's delivery gate: begin writes an `Editing` gate, renew moves its expiry, finish ends
 * it, and a lease that runs out becomes `ReviewRequired`. Each of these changes is made in a
 * blocking job while the chat's `send_lock` is held, and the queue is read afresh inside that job.
 * A grant or renewal also schedules a timed expiry task. Finish and expiry give the lock back
 * before they start delivery.
 */
#include "engine/dochost/edit_leases.hpp"

#include <algorithm>

#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/dochost/call_changes.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

// The entry is moved out of a queue read for this call, so it is a snapshot: later gate writes do
// not show in it, and pointers into its gate last as long as the caller keeps the entry.
std::optional<doc::QueuedMessageEntry> find_entry(const OpenChat& chat, std::string_view id) {
  auto queue = chat.doc->read_queue();
  auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& e) { return e.id == id; });
  if (it == queue.end()) return std::nullopt;
  return std::move(*it);
}

// The lease id and base hash are carried over so that `finish_queued_message_edit` can still match
// and check an edit whose time ran out.
doc::gate::ReviewRequired review_of(const doc::gate::Editing& lease, std::int64_t now) {
  return {lease.lease_id, lease.owner_device_id, now, lease.base_text_hash};
}

// Member order matters: members are destroyed in reverse, so `held` releases the lock before
// `chat` lets go of the object that owns it.
struct Opened {
  std::shared_ptr<OpenChat> chat;
  rt::LockGuard held;
  rt::Instant until;  // the call's store deadline
};

// The host check, the chat and its `send_lock`.
rt::Awaitable<Result<Opened>> open_for_edit(const std::shared_ptr<DocHost>& host, std::string chat_id) {
  // Fixed before the open and the wait for the lock, so time spent on either comes out of what the
  // later store work has left.
  const auto until = sync::call_store_deadline();
  if (auto hosted = check_hosted(*host, chat_id); !hosted) co_return std::unexpected(hosted.error());
  auto opened = co_await host->open(std::move(chat_id), until);
  if (!opened) co_return std::unexpected(opened.error());
  auto held = co_await (*opened)->send_lock.lock();
  co_return Opened{std::move(*opened), std::move(held), until};
}

}  // namespace

rt::Awaitable<Result<api::BeginEditReply>> begin_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                     api::BeginQueuedMessageEditParams params) {
  auto opened = co_await open_for_edit(host, params.chat_id);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = opened->chat;
  // Copied out because `params` moves into the job, while the expiry task scheduled afterwards
  // still needs the id.
  const std::string entry_id = params.id;
  // Stored before it is made, and refused when it cannot be (or, in a chat
  // kept the older way, taken back); in the same job.
  auto grant = [host, chat, params = std::move(params), until = opened->until]() -> Result<api::BeginEditReply> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    // The queue as it stood before the write; `keep_queue_change` needs it beside the changed
    // document.
    const auto before = chat->doc->read_queue();
    const std::int64_t now = host->clock().wall_ms();
    auto entry = find_entry(*chat, params.id);
    if (!entry) return api::edit::Missing{};
    // Only an unexpired `Editing` gate blocks the grant. With an expiry of 5000 the message is
    // locked at 4999 and free at 5000; a run-out lease or a waiting review is simply replaced by
    // the new lease.
    if (entry->delivery_gate)
      if (const auto* editing = std::get_if<doc::gate::Editing>(&*entry->delivery_gate);
          editing && editing->expires_at_ms > now)
        // A live lease is never granted twice, not even to its own editor.
        return api::edit::Locked{editing->owner_device_id, editing->expires_at_ms};
    // The hash records the text the editor starts from, and a commit is later checked against it.
    doc::gate::Editing lease{new_queue_id(),      params.editor_device_id, params.editor_instance_id, now,
                             now + edit_lease_ms, text_hash(entry->request.prompt)};
    auto written = chat->doc->set_delivery_gate(entry->id, lease);
    // Two different outcomes: a document error fails the call, while a write that found nothing to
    // change is answered as `Missing`.
    if (!written) return fail(doc_error(written.error()));
    if (!*written) return api::edit::Missing{};
    if (auto kept = keep_queue_change(*host, *chat, changes, before); !kept) return std::unexpected(kept.error());
    return api::edit::Acquired{lease.lease_id, entry->request.prompt, entry->request.attachments, lease.base_text_hash,
                               lease.expires_at_ms};
  };
  auto granted = co_await rt::run_blocking(std::move(grant));
  if (!granted) co_return std::unexpected(granted.error());
  // Other replies made no lease, so there is nothing to time. The task gets the exact expiry as
  // well as the id, which is how it later recognises a renewed lease.
  if (const auto* acquired = std::get_if<api::edit::Acquired>(&*granted))
    host->schedule_lease_expiry(chat, entry_id, acquired->lease_id, acquired->expires_at_ms);
  co_return std::move(*granted);
}

rt::Awaitable<Result<api::RenewEditReply>> renew_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                     api::RenewQueuedMessageEditParams params) {
  auto opened = co_await open_for_edit(host, params.chat_id);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = opened->chat;
  const std::string entry_id = params.id;
  const std::string lease_id = params.lease_id;
  auto renew = [host, chat, params = std::move(params), until = opened->until]() -> Result<api::RenewEditReply> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    const auto before = chat->doc->read_queue();
    const std::int64_t now = host->clock().wall_ms();
    auto entry = find_entry(*chat, params.id);
    if (!entry) return api::edit::Missing{};
    const auto* editing = entry->delivery_gate ? std::get_if<doc::gate::Editing>(&*entry->delivery_gate) : nullptr;
    // A gate already turned into a review has no `Editing` part, so it counts as lost here too:
    // renewing cannot revive it.
    if (!editing || editing->lease_id != params.lease_id) return api::edit::Lost{};
    if (editing->expires_at_ms <= now) {
      // Run out: the edit now waits for a review, as at the expiry task.
      auto written = chat->doc->set_delivery_gate(entry->id, review_of(*editing, now));
      // The answer is `Lost` whether or not the gate could be written; an error is returned only
      // when a written change could not be kept.
      if (written && *written)
        if (auto kept = keep_queue_change(*host, *chat, changes, before); !kept) return std::unexpected(kept.error());
      return api::edit::Lost{};
    }
    // The id and base hash stay the same and only the expiry moves, counted from now and not from
    // the old expiry. If it goes from 5000 to 8000, the task set for 5000 finds 8000 in the gate
    // and does nothing.
    auto lease = *editing;
    lease.expires_at_ms = now + edit_lease_ms;
    auto written = chat->doc->set_delivery_gate(entry->id, lease);
    if (!written) return fail(doc_error(written.error()));
    if (!*written) return api::edit::Missing{};
    if (auto kept = keep_queue_change(*host, *chat, changes, before); !kept) return std::unexpected(kept.error());
    return api::edit::Renewed{lease.expires_at_ms};
  };
  auto renewed = co_await rt::run_blocking(std::move(renew));
  if (!renewed) co_return std::unexpected(renewed.error());
  if (const auto* r = std::get_if<api::edit::Renewed>(&*renewed))
    host->schedule_lease_expiry(chat, entry_id, lease_id, r->expires_at_ms);
  co_return std::move(*renewed);
}

rt::Awaitable<Result<api::FinishEditReply>> finish_queued_message_edit(std::shared_ptr<DocHost> host,
                                                                       api::FinishQueuedMessageEditParams params) {
  if (auto hosted = check_hosted(*host, params.chat_id); !hosted) co_return std::unexpected(hosted.error());
  using Action = api::QueuedMessageEditAction;
  // Checked before the chat is opened; the job below dereferences the expected hash without
  // testing it again.
  if (params.action == Action::Commit && (!params.text || !params.expected_text_hash))
    co_return fail("commit requires text and expectedTextHash");
  auto opened = co_await open_for_edit(host, params.chat_id);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = opened->chat;
  struct Finished {
    api::FinishEditReply reply;
    // Stays false for `Missing`, `Lost` and `Conflict`, which write nothing and so start no
    // delivery.
    bool changed = false;
  };
  auto finish = [host, chat, params = std::move(params), until = opened->until]() -> Result<Finished> {
    CallChanges changes(*host, *chat, until);
    if (auto held_changes = changes.held(); !held_changes) return std::unexpected(held_changes.error());
    const auto before = chat->doc->read_queue();
    auto entry = find_entry(*chat, params.id);
    if (!entry) return Finished{api::edit::Missing{}};
    if (!entry->delivery_gate) return Finished{api::edit::Lost{}};
    // The lease is finished by its id even after its time is up.
    const auto* editing = std::get_if<doc::gate::Editing>(&*entry->delivery_gate);
    const auto* review = std::get_if<doc::gate::ReviewRequired>(&*entry->delivery_gate);
    const std::string& base_hash = editing ? editing->base_text_hash : review->base_text_hash;
    if ((editing ? editing->lease_id : review->previous_lease_id) != params.lease_id) return Finished{api::edit::Lost{}};
    // Both stay unset for Cancel and ReleaseUnchanged, which end the edit without handing over new
    // content. These two differ only in the reply.
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> attachments;
    api::FinishEditReply done = api::edit::Released{};
    switch (params.action) {
      // Both hashes must equal the base. If the edit began from a text hashing to A and the
      // message now hashes to B, a commit expecting A passes the first test, fails the second, and
      // gets the current prompt back.
      case Action::Commit:
        // Someone changed the text beside the edit, or the editor began from
        // another text: nothing is written.
        if (*params.expected_text_hash != base_hash || text_hash(entry->request.prompt) != base_hash)
          return Finished{api::edit::Conflict{entry->request.prompt}};
        text = params.text;
        attachments = params.attachments;
        done = api::edit::Committed{};
        break;
      case Action::Discard:
        text = std::string();
        done = api::edit::Discarded{};
        break;
      case Action::Cancel:
        done = api::edit::Cancelled{};
        break;
      case Action::ReleaseUnchanged:
        break;
    }
    auto written = chat->doc->finish_queued_edit(entry->id, text, attachments, host->clock().wall_ms());
    if (!written) return fail(doc_error(written.error()));
    if (!*written) return Finished{api::edit::Missing{}};
    if (auto kept = keep_queue_change(*host, *chat, changes, before); !kept) return std::unexpected(kept.error());
    return Finished{std::move(done), true};
  };
  auto finished = co_await rt::run_blocking(std::move(finish));
  // `send_lock` goes back before delivery, which takes it itself.
  opened->held.unlock();
  if (!finished) co_return std::unexpected(finished.error());
  if (!finished->changed) co_return std::move(finished->reply);
  // Awaited before the reply is returned, so the caller hears of the finished edit after this
  // delivery run.
  co_await send_queued_messages(host, chat);
  co_return std::move(finished->reply);
}

// Holds the chat weakly through the wait, so a pending timer does not keep a closed chat alive.
rt::Awaitable<void> expire_edit_lease(std::shared_ptr<DocHost> host, std::weak_ptr<OpenChat> weak_chat,
                                      std::string entry_id, std::string lease_id, std::int64_t expires_at_ms) {
  // Timed on the monotonic clock, which no setting of the wall clock moves:
  // a lease never has more than its length left, so an expiry further out
  // than that says only that the wall clock went back since the grant, and
  // waiting for it would hold the message for the size of the step.
  const auto delay = std::clamp<std::int64_t>(expires_at_ms - host->clock().wall_ms(), 0, edit_lease_ms);
  // With an expiry of 9000, a wall clock at 8000 gives a wait of 1000 ms, capped at the lease
  // length; a clock already at 9500 gives 0, so an overdue lease is handled at once.
  co_await rt::sleep(host->clock(), std::chrono::milliseconds(delay));
  // A chat closed meanwhile is left alone: its next load schedules the
  // lease again, and a deleted chat is never written to.
  auto chat = weak_chat.lock();
  if (!chat) co_return;
  bool changed = false;
  {
    // The inner block bounds this guard: the lock must be free again before `send_queued_messages`
    // below, which takes it itself.
    auto held = co_await chat->send_lock.lock();
    auto expire = [host, chat, entry_id, lease_id, expires_at_ms]() -> bool {
      // Looked up only now, under the lock, since the message may have been finished, renewed or
      // removed during the sleep.
      auto entry = find_entry(*chat, entry_id);
      if (!entry || !entry->delivery_gate) return false;
      const auto* editing = std::get_if<doc::gate::Editing>(&*entry->delivery_gate);
      // Renewed or replaced: a later task acts. Its time has run, whatever
      // the wall clock reads now.
      if (!editing || editing->lease_id != lease_id || editing->expires_at_ms != expires_at_ms) return false;
      auto written = chat->doc->set_delivery_gate(entry_id, review_of(*editing, host->clock().wall_ms()));
      return written && *written;
    };
    auto expired = co_await rt::run_blocking(std::move(expire));
    // A job that failed and a gate that was not written both count as unchanged, so nothing is
    // published or sent.
    changed = expired && *expired;
    if (changed) {
      auto kept = co_await publish_and_keep(host, chat);
      (void)kept;  // the snapshot writer keeps trying
    }
  }
  if (changed) co_await send_queued_messages(host, chat);
}

void DocHost::schedule_lease_expiry(const std::shared_ptr<OpenChat>& chat, std::string entry_id, std::string lease_id,
                                    std::int64_t expires_at_ms) {
  // Without an executor no task runs, and a run-out lease is noticed only when a later begin or
  // renew compares its expiry with the clock.
  if (!opts_.executor) return;
  // The task owns a reference to the host, so the host must itself be held by a `shared_ptr`;
  // `shutdown_` cuts the wait short. Earlier tasks for the same lease are not cancelled here but
  // drop out on the expiry comparison.
  auto task = rt::with_cancel(shutdown_, expire_edit_lease(shared_from_this(), std::weak_ptr<OpenChat>(chat), std::move(entry_id),
                                                           std::move(lease_id), expires_at_ms));
  (void)tasks_.spawn(opts_.executor, std::move(task));
}

}  // namespace tessarin::engine::dochost
