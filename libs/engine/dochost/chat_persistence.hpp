// ChatPersistence: keeps one open chat document's snapshot row in the docs
// store up to date. Whoever changes the document tells it so
// (`note_change`); it writes a fresh snapshot of the whole document later,
// coalescing bursts: an ordinary change is written one second after the
// first change of its burst, an urgent one at the worker's next wake-up
// without that wait. Each row carries the chat's sync cursor, epoch 2 and
// the verified mark. A failed write is retried about every second while the
// document is open and changes remain unsaved.
//
// Concurrency: shared by reference count; `note_change` and the cursor
// updates are lock-free and safe from any thread (never wait). The writer
// (`persist_now`) blocks on the export and on SQLite: it runs on the
// blocking pool or a plain thread, serialised by its own lock. Worker-driven
// writes of all chats also take the store's write gate, so at most one runs
// at a time. The worker task holds only a weak reference between wake-ups
// and ends when the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "doc/chat/chat_doc.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::dochost {

// The delay between the first ordinary change of a burst and its write.
inline constexpr std::chrono::seconds snapshot_coalesce_delay{1};

// What a snapshot save covers besides the document itself, for a chat whose
// outbox rows no room takes: its rows up to `through_batch` and the first
// `retained` batches whose durable write failed. Empty otherwise.
struct SnapshotCover {
  std::string through_batch;
  std::size_t retained = 0;
};

// The open chat as its snapshot saves see it: `hold_saves` is taken over
// the whole save (a lock not owned: a call is making a change of the chat
// durable and may yet take it back, so nothing is written now),
// `capture_cover` is asked before the export, `covered` once the snapshot
// is stored.
class SnapshotCoverage {
public:
  virtual ~SnapshotCoverage() = default;
  virtual std::unique_lock<std::recursive_timed_mutex> hold_saves() = 0;
  virtual SnapshotCover capture_cover() = 0;
  virtual void covered(const SnapshotCover& cover) = 0;
};

class ChatPersistence : public std::enable_shared_from_this<ChatPersistence> {
public:
  // Where the worker runs; without an executor no worker starts and every
  // `note_change` writes at once on the calling thread.
  struct Worker {
    rt::Executor executor;
    const rt::Clock* clock = nullptr;
    rt::TaskTracker* tasks = nullptr;  // the owner's tracker, when it has one
  };

  // `cursor` is kept only when the stored row's cursor was saved as
  // verified (blocking: reads that mark); it starts at 0 otherwise. Each
  // write drops what `coverage` says it covers.
  static std::shared_ptr<ChatPersistence> open(const std::shared_ptr<doc::ChatDoc>& doc,
                                               std::shared_ptr<sync::DocsStore> store, std::string doc_id,
                                               std::uint64_t cursor, Worker worker,
                                               std::weak_ptr<SnapshotCoverage> coverage = {});

  ChatPersistence(const ChatPersistence&) = delete;
  ChatPersistence& operator=(const ChatPersistence&) = delete;

  // Counts one change and wakes the worker (or writes at once without one).
  void note_change(bool urgent);
  // Counts one change without writing, for a caller that must not write
  // (it runs inside the document's commit); the next write covers it.
  void count_change() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  bool has_worker() const noexcept { return notify_.has_value(); }
  // The room's cursor: replaced (urgent only when it changed), or raised to
  // at least `value` (urgent unless the raise follows imported rows).
  void replace_cursor(std::uint64_t value);
  void raise_cursor(std::uint64_t value, bool after_import = false);

  // Writes the snapshot when changes are unsaved. Blocking. True when
  // nothing is left unsaved that was counted before the call: the write
  // succeeded or there was nothing to write (or the document is gone).
  // While a call on another thread holds the chat's saves (`hold_saves`)
  // nothing is written and the answer is false: the worker tries again.
  bool persist_now();
  // No write from here on (the chat was deleted); waits for a write in
  // progress. Blocking.
  void retire();

  const std::string& doc_id() const noexcept { return doc_id_; }
  std::uint64_t cursor() const noexcept { return cursor_.load(std::memory_order_acquire); }
  // Bytes of the last exported snapshot; the host's memory estimate reads it.
  std::uint64_t last_size() const noexcept { return last_size_.load(std::memory_order_relaxed); }
  bool cursor_verified() const noexcept { return cursor_verified_; }
  // Whether changes counted so far are all written.
  bool all_saved() const;

private:
  ChatPersistence(std::weak_ptr<doc::ChatDoc> doc, std::shared_ptr<sync::DocsStore> store, std::string doc_id,
                  std::uint64_t cursor, bool verified, std::weak_ptr<SnapshotCoverage> coverage);

  static rt::Awaitable<void> run_worker(std::weak_ptr<ChatPersistence> self, rt::Receiver<bool> wakes,
                                        const rt::Clock& clock);

  const std::weak_ptr<doc::ChatDoc> doc_;
  const std::shared_ptr<sync::DocsStore> store_;
  const std::weak_ptr<SnapshotCoverage> coverage_;
  const std::string doc_id_;
  const bool cursor_verified_;
  std::atomic<std::uint64_t> cursor_;
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> last_size_{0};
  std::atomic<bool> flush_now_{false};
  std::atomic<bool> retired_{false};
  mutable std::mutex write_mu_;
  std::uint64_t saved_ = 0;  // under write_mu_
  // The worker's wake channel (one slot); absent when no worker runs.
  std::optional<rt::Sender<bool>> notify_;
};

}  // namespace tessarin::engine::dochost
