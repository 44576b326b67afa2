#pragma once
// The durable outbox of a chat's local changes. Every change this device
// commits to a chat2 document must reach the room as outbox batches in the
// order of this device's operation counters, without holes or repeats, and
// must survive a crash until the room has acknowledged it. The
// LocalUpdatePublisher is the chat document's local-update subscriber that
// does this: it checks each committed update against what was already
// published for the peer (the reorder cursor), re-exports the peer's
// changes from the document when the update does not continue exactly where
// the last one ended, queues each resulting piece on the docs store's
// outbox and hands it to the chat's sync client when one is attached.
// Without a sync service the same batches keep each change durable until a
// saved snapshot covers it; that save drops them (`CoveredOutbox`, up to
// `last_queued`).
//
// The chat's open record (the host's) is reached through LocalUpdateHost by
// a weak reference, so the subscription never keeps a closed chat alive.
//
// Concurrency: the callback runs on the thread that commits the change and
// never blocks on SQLite (the batch is queued; the store's writer thread
// stores it). Lock order: the record's client lock, then the publisher's
// cursor lock, both held over the callback; a failed write is reported
// later on the writer's thread to `retain_failed_batch`. A caller that
// acknowledges its change to someone keeps it first (`keep`): the change is
// stored before it is committed, and one that cannot be stored is never
// made, so no other device ever sees a change its caller was refused.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.hpp"
#include "crdt/types.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::sync {

// The chat's open record as the publisher sees it.
class LocalUpdateHost {
public:
  virtual ~LocalUpdateHost() = default;
  // The chat's document (for re-exporting a peer's changes).
  virtual crdt::Document& local_update_document() = 0;
  // Locks the record's client slot; the publisher holds it over each
  // callback, so pushes keep the batches' order.
  virtual std::unique_lock<std::mutex> lock_chat_client() = 0;
  // With the client slot locked: hands the batch to the attached sync
  // client; nothing happens when none is attached.
  virtual void push_update(std::string_view batch_id, std::span<const std::uint8_t> bytes) = 0;
  // A batch whose durable write failed: the record sets its storage-failed
  // flag and keeps the batch among its retained batches, for the sync
  // admission to store again. Called on the store's writer thread; it must
  // not wait for a lock that is held while this chat commits a change (the
  // committer may be waiting for the writer).
  virtual void retain_failed_batch(OutboxBatch batch) = 0;
  // A copy of the batches retained so far, in the order they failed.
  virtual std::vector<OutboxBatch> retained_batches() const = 0;
  // The first `count` of them are stored now: the record forgets them.
  virtual void retained_batches_stored(std::size_t count) = 0;
};

// How long a change kept before it is made waits for the store. Its
// document stays locked meanwhile, and the engine's own tasks read and write
// documents on their one thread: a wait as long as the store's busy timeout
// would hold them all up for as long, call after call, while another program
// holds the file, and so hold up a stop that must end.
inline constexpr std::chrono::milliseconds kept_change_wait{1000};

// How long a call that changes a chat or the chat list waits for the store
// in all, from its start: one busy wait of the store for what its change
// needs first (its chat's open, a save beside it), and the second a kept
// change waits. A caller bounds its thread's store calls by the deadline
// (`LockWait::Until`); a kept change waits no longer than it either.
inline constexpr auto call_store_wait = std::chrono::milliseconds(DocsStore::busy_timeout_ms) + kept_change_wait;
// The deadline of a call starting now. Real time, as the store's waits are.
inline rt::Instant call_store_deadline() { return rt::system_clock().now() + call_store_wait; }

// The peer and counter the next published change must start at.
struct ReorderCursor {
  crdt::PeerId peer = 0;
  crdt::Counter next = 0;
  friend bool operator==(const ReorderCursor&, const ReorderCursor&) = default;
};

class LocalUpdatePublisher : public std::enable_shared_from_this<LocalUpdatePublisher> {
public:
  // `start`: the document's own peer and its current counter for that peer
  // (0 when it has none).
  LocalUpdatePublisher(std::string chat_id, std::weak_ptr<LocalUpdateHost> record, std::shared_ptr<DocsStore> store,
                       ReorderCursor start);

  // A publisher subscribed to `doc`'s local updates, starting at the
  // document's own peer and counter. Keep the subscription (the record's
  // local-update slot); dropping it ends the publishing.
  static crdt::Subscription subscribe(crdt::Document& doc, std::string chat_id, std::weak_ptr<LocalUpdateHost> record,
                                      std::shared_ptr<DocsStore> store);
  // The publisher `subscribe` makes, for a caller that keeps it too; it
  // publishes once `listen` has subscribed it.
  static std::shared_ptr<LocalUpdatePublisher> create(crdt::Document& doc, std::string chat_id,
                                                      std::weak_ptr<LocalUpdateHost> record,
                                                      std::shared_ptr<DocsStore> store);
  crdt::Subscription listen(crdt::Document& doc);

  // The callback: one committed local update's bytes.
  void on_local_update(std::span<const std::uint8_t> update);

  // Keeps a change before it is committed (the keeper of
  // `doc::ChatDoc::keep_changes`): stores its update as this device's next
  // outbox batch once every batch queued before it is written, in one
  // transaction with the batches whose write failed (it builds on them).
  // So the change is durable before it exists, or it is refused and never
  // exists: nothing of it is queued, sent or stored. Its commit hands the
  // same bytes to on_local_update, which sends the stored batch on instead
  // of queueing it again. Blocking; the caller holds the document's lock
  // and keeps every other write of the chat's outbox away (the record's
  // change hold), so no batch of the chat is queued, retried or covered
  // meanwhile. The store is waited for at most `kept_change_wait` in all:
  // held longer (by another program, or behind calls that wait for one),
  // the change is refused.
  Result<void> keep(std::span<const std::uint8_t> update);

  ReorderCursor cursor() const;
  const std::string& chat_id() const noexcept { return chat_id_; }
  // The id of the last batch queued on the store (empty before the first).
  // Every batch queued before it holds changes committed before it was
  // queued, so a snapshot exported after this call covers them all.
  std::string last_queued() const;

  // The pieces an update becomes, given the cursor (which it moves): none
  // when everything was published before, the update itself when it
  // continues the cursor (or cannot be read, or holds several peers), or
  // the document's export of the missing range. Exposed for the tests.
  static std::vector<std::vector<std::uint8_t>> pieces_of(std::span<const std::uint8_t> update,
                                                          ReorderCursor& cursor, crdt::Document& doc);

private:
  std::string chat_id_;
  std::weak_ptr<LocalUpdateHost> record_;
  std::shared_ptr<DocsStore> store_;
  SharedFailureHandler on_failure_;  // shared by every batch this publisher queues
  mutable std::mutex cursor_mu_;
  ReorderCursor cursor_;     // under cursor_mu_
  std::string last_queued_;  // under cursor_mu_
  // The batch `keep` stored whose commit on_local_update has not met yet.
  std::mutex kept_mu_;
  std::deque<OutboxBatch> kept_;  // under kept_mu_
  // That batch when `piece` is its bytes; it is forgotten either way.
  std::optional<OutboxBatch> take_kept(std::span<const std::uint8_t> piece);
};

}  // namespace tessarin::sync
