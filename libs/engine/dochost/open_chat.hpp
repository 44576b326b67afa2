// OpenChat: the host's record of one open chat document. It holds the
// document, the revision counter its change loop waits on, the views the
// window watches, the snapshot writer of a chat2 document, the durable
// outbox subscription of a chat2 document, and the flags the sync
// admission and the eviction read.
//
// Shared by reference count between the host's map, every caller that
// opened the chat and the chat's tasks (which keep only a weak reference
// between steps). A handle keeps the document alive after eviction; the
// eviction only takes it out of the map. Fields are atomics or carry their
// own lock; the identity fields are set at load and never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/mutex.hpp"
#include "base/runtime/watch.hpp"
#include "crdt/document.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/chat_persistence.hpp"
#include "engine/dochost/chat_views.hpp"
#include "doc/records/run_request.hpp"
#include "sync/chat/client.hpp"
#include "sync/chat/sync_cursor.hpp"
#include "sync/store/local_updates.hpp"

namespace tessarin::engine::dochost {

class OpenChat final : public sync::LocalUpdateHost, public SnapshotCoverage {
public:
  OpenChat(std::string chat_id, std::shared_ptr<doc::ChatDoc> doc, std::uint32_t room_gen, std::int64_t now_ms,
           std::uint64_t snapshot_bytes);
  ~OpenChat() override;
  OpenChat(const OpenChat&) = delete;
  OpenChat& operator=(const OpenChat&) = delete;

  const std::string chat_id;
  const std::shared_ptr<doc::ChatDoc> doc;
  // The room generation the document is served under: above 1 is chat2.
  const std::uint32_t room_gen;

  // Bumped on every change of the document, local or imported.
  rt::WatchSender<std::uint64_t> changes{0};
  TranscriptChannel transcript;
  QueueChannel queue;

  std::atomic<std::int64_t> last_used_ms;
  std::atomic<std::int64_t> first_used_ms{0};  // set once, by the first open
  std::atomic<std::uint64_t> focus_seq{0};
  // Length of the stored snapshot the document was loaded from, or of the
  // last one the host exported itself.
  std::atomic<std::uint64_t> snapshot_bytes;

  std::atomic<bool> stale{false};           // dropped from the map for re-adoption
  std::atomic<bool> sync_active{false};     // the room client is admitted
  std::atomic<bool> sync_wanted{false};     // waits for sync admission
  // Opened by the sync admission for durable work (an outbox row, a wake
  // job) rather than by the user: its sync ends as soon as the work is
  // done. Cleared when the chat is opened or focused.
  std::atomic<bool> durable_open{false};
  std::atomic<bool> room_parked{false};
  std::atomic<bool> storage_failed{false};  // some change is in no outbox row
  // Set at load when no sync service takes the chat's outbox batches: they
  // only keep its changes durable until a snapshot covers them, and each
  // snapshot save drops the rows (and the failed batches) it covers.
  std::atomic<bool> local_journal{false};
  // Set at load when outbox rows build on changes no stored document holds
  // (they wait in the document for that history): no save drops them.
  std::atomic<bool> outbox_held_back{false};
  std::atomic<bool> checkpoint_in_flight{false};
  std::atomic<bool> settling{false};  // the settle work of the change loop runs
  // A publication of the queue waits for `send_lock` (the view loop's).
  std::atomic<bool> queue_publication_waits{false};
  // Set when the host closed the chat because the engine left the store
  // that holds it (a workspace switch): it was saved there once more, and
  // nothing of it is written any more, to that store or any other. The
  // change counter as it stood then: a later change is kept by no store.
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> closed_at_change{0};
  // Raised by the session runtime while an agent session or turn writes.
  std::atomic<std::uint64_t> writer_count{0};

  // One permit: queued delivery, the queue operations that take a message
  // out or gate it, the edit-lease expiry and a Stop, one at a time. The
  // queue's methods and QueueCommand hold it from their change until it is
  // kept or taken back, and the command drain chooses and claims a command
  // under it: no refused command is ever carried out.
  rt::AsyncMutex send_lock;
  // Held by a call that changes the chat from its change until the change
  // is kept or taken back (one job on the blocking pool), and by every
  // save of the chat (the snapshot writer's, the host's, the retry of
  // failed outbox batches) over its write: no save stores a change that
  // may yet be refused, so none is left behind by a crash before its
  // taking back is stored. The snapshot writer does not wait for it (it
  // tries again); the others do. Recursive: the call's own save takes it
  // again. Lock order: before the snapshot writer's lock, the host's
  // `host_save_mu`, the document's lock and the room client's slot.
  std::recursive_timed_mutex change_hold;
  // Held by the drain that carries the chat's run and steer commands out:
  // one at a time, in list order.
  rt::AsyncMutex drain_permit;
  // Prompts held in the queue while a turn runs: the steers in the order
  // held, and each held run's request by message id. Lock order:
  // `held_runs_mu` before `held_steers_mu`; neither is held across a wait.
  std::mutex held_runs_mu;
  std::map<std::string, doc::RunRequest, std::less<>> held_run_requests;  // under held_runs_mu
  std::mutex held_steers_mu;
  std::vector<std::string> held_steers;  // under held_steers_mu
  // The last interrupt that acted.
  std::optional<std::string> last_acted_stop() const;
  void set_last_acted_stop(std::string command_id);
  // Set after a failed automatic send: nothing is sent automatically until
  // the user sends or prompts again.
  std::atomic<bool> queue_paused{false};
  // The store's note that the chat holds work waiting for this device (the
  // next start opens the chat for it): its job version while it stands, 0
  // when none. `work_noted` mirrors it for a look without the lock.
  std::mutex work_note_mu;
  std::int64_t work_note = 0;  // under work_note_mu
  std::atomic<bool> work_noted{false};

  // The chat2 snapshot writer; none for a chat served in the older
  // generation (or a chat2 chat whose adoption waits for a sync service),
  // whose snapshot the host writes itself.
  std::shared_ptr<ChatPersistence> persistence;
  // Held over each of the host's own snapshot writes, from the export to
  // the store: an older export never overwrites a newer one, nor outlives
  // the outbox rows the newer one dropped.
  std::mutex host_save_mu;

  // Batches whose durable write failed, for the sync admission to store
  // again (or a call's kept change to store with it): a copy; the list
  // keeps them.
  std::vector<sync::OutboxBatch> retained_batches() const override;
  // The first `count` were stored (with a kept change); with none left the
  // chat no longer counts as having lost a write.
  void retained_batches_stored(std::size_t count) override;

  // The chat's room client, attached by the chat rooms once its room
  // admitted it. Under `lock_chat_client()`.
  std::optional<sync::ChatClient> chat_client;
  // The chat's room cursor, shared by every room client the chat has had.
  // Under `lock_chat_client()`.
  std::shared_ptr<sync::SyncCursor> sync_cursor;
  // The room client's status; none when no client is attached.
  std::optional<sync::ChatSyncStatus> room_status();
  std::size_t retained_batch_count() const;

  // The document's changes reach `changes` and the snapshot writer from
  // here on. Called once, at load, after `persistence` is set.
  void watch_document();
  // Publishes this device's changes to the durable outbox from here on.
  // `replayed_through`: the last outbox batch the load imported, which a
  // snapshot covers until this chat queues its own.
  void publish_local_updates(std::shared_ptr<sync::DocsStore> store, std::string replayed_through = {});
  // Whether this device's changes go to the durable outbox.
  bool publishes_local_updates() const;
  // What publishes them (none when they do not go there).
  std::shared_ptr<sync::LocalUpdatePublisher> local_update_publisher() const;
  // Ends that publishing (the host's close); the caller holds the
  // document's lock, so no commit is delivered meanwhile.
  void stop_publishing();

  // Estimated memory: six times the larger of the snapshot sizes known,
  // at least 512 KiB.
  std::uint64_t estimated_bytes() const;

  // ---- the publisher's view of the record ----
  crdt::Document& local_update_document() override { return doc->document(); }
  std::unique_lock<std::mutex> lock_chat_client() override { return std::unique_lock(chat_client_mu_); }
  // Hands the batch to the attached room client; none attached: the batch
  // waits in the outbox for the next one, and is kept here too (the last
  // `max_detached_batches`) for a client being attached meanwhile, whose
  // replay of the outbox was read before it was queued.
  void push_update(std::string_view batch_id, std::span<const std::uint8_t> bytes) override;
  // The batches published while no client was attached; the list is emptied.
  // Under `lock_chat_client()`.
  std::vector<sync::OutboxBatch> take_detached_batches();
  static constexpr std::size_t max_detached_batches = 64;
  void retain_failed_batch(sync::OutboxBatch batch) override;

  // ---- what a snapshot save covers (empty unless `local_journal`) ----
  // `change_hold`, unless another thread holds it.
  std::unique_lock<std::recursive_timed_mutex> hold_saves() override {
    return std::unique_lock(change_hold, std::try_to_lock);
  }
  SnapshotCover capture_cover() override;
  // Forgets the failed batches the save covered; with none left the chat
  // no longer counts as having lost a write.
  void covered(const SnapshotCover& cover) override;

  // A weak reference to this record, for the publisher and the tasks.
  std::weak_ptr<OpenChat> weak() { return self_; }
  void set_self(const std::shared_ptr<OpenChat>& self) { self_ = self; }

private:
  std::weak_ptr<OpenChat> self_;
  mutable std::mutex stop_mu_;
  std::optional<std::string> last_acted_stop_;  // under stop_mu_
  std::mutex chat_client_mu_;  // the room client's slot
  std::deque<sync::OutboxBatch> detached_;  // under chat_client_mu_
  mutable std::mutex retained_mu_;
  std::vector<sync::OutboxBatch> retained_;  // under retained_mu_
  mutable std::mutex subs_mu_;
  std::shared_ptr<sync::LocalUpdatePublisher> publisher_;  // under subs_mu_
  std::string replayed_through_;                           // under subs_mu_
  crdt::Subscription local_updates_;                       // under subs_mu_
  // Last, so it ends first: its callback uses the members above.
  crdt::Subscription doc_events_;
};

// Eviction constants: open documents, estimated memory, and the estimate's
// factor and floor.
inline constexpr std::size_t max_open_documents = 12;
inline constexpr std::uint64_t memory_budget_bytes = 80ull * 1024 * 1024;
inline constexpr std::uint64_t estimate_factor = 6;
inline constexpr std::uint64_t estimate_floor_bytes = 512ull * 1024;

}  // namespace tessarin::engine::dochost
