#pragma once
// DocsStore: the engine's local document store, the SQLite file
// `docs.sqlite3` in the profile folder. It keeps the saved snapshot of every
// document the engine persists (chats under their chat id, a chat's rollback
// copy under "<chat id>.pre-chat2", the registry replica as "registry1", the
// workspace document as "workspace2"), the ledger of chat commands already
// carried out, the outbox of chat updates the sync service has not
// acknowledged yet, and the versioned sync jobs of the chat rooms. The
// schema and its migrations are in schema.hpp.
//
// Concurrency: one connection behind one mutex; any thread may call and the
// calls never overlap. Every call blocks its thread on SQLite, so a task
// reaches the store through `co_await rt::run_blocking(...)`; only plain
// threads and the blocking pool call it directly. The one exception is
// `queue_outbox_batch`, which only queues (it waits only while the queue is
// full): it is what the local-update path (local_updates.hpp) calls from
// whatever thread commits a chat change. Queued batches are written by the
// store's writer thread, many per transaction; every other call first
// writes what is queued, so it sees every batch queued before it.
//
// Durability. A change is acknowledged when the call that stored it has
// returned success; for a queued batch, when a `flush_outbox` (or
// `outbox_flushed`) begun after it was queued has returned and its failure
// handler was not called. By then its transaction has committed into the
// write-ahead log: written to the operating system, so a crash of the
// engine (killed, aborted, out of memory) loses nothing acknowledged. The
// log runs with synchronous=NORMAL: a commit is not fsync'ed, the log is
// synced at each checkpoint. That keeps the promise above at a fraction of
// FULL's cost for a committer that waits on each change; what it does not
// cover is a power loss or kernel crash, which can take back the last
// commits (never the file's consistency). SyncLevel::Full covers that too,
// at an fsync per transaction.
//
// A database that SQLite cannot read or that fails its quick integrity check
// is refused at open with a clear error and left exactly as it was. One that
// a newer engine has migrated past this one's schema opens as it is, without
// a migration.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "sync/store/lock_wait.hpp"
#include "sync/store/store_error.hpp"

struct sqlite3;

namespace tessarin::sync {

class Connection;
class OutboxWriter;
class WalCheckpointer;

// A stored snapshot with the sync cursor and epoch saved beside it (a NULL
// cursor or epoch reads as 0).
struct StoredSnapshot {
  std::vector<std::uint8_t> bytes;
  std::int64_t cursor = 0;
  std::int64_t epoch = 0;
};

// One outbox row: its batch id and the encoded update.
struct OutboxBatch {
  std::string batch_id;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OutboxBatch&, const OutboxBatch&) = default;
};

// An outbox batch taken out of the replay path because it no longer
// imports, kept with the reason and time for a later look.
struct SetAsideBatch {
  std::string batch_id;
  std::vector<std::uint8_t> bytes;
  std::string reason;
  std::int64_t set_aside_at = 0;
};

// The outbox rows a snapshot save covers, for a chat no sync service takes
// its batches from: the document's rows up to and including `through_batch`,
// the last batch queued before the snapshot was exported (so every change
// those rows hold is in the snapshot). Empty: the save drops nothing.
struct CoveredOutbox {
  std::string_view through_batch;
};

// Rows still waiting on the sync service.
struct PendingCounts {
  std::int64_t outbox = 0;  // chat_outbox rows
  std::int64_t jobs = 0;    // chat_sync_jobs rows
};

struct ProcessedCommand {
  std::string command_id;
  std::int64_t processed_at = 0;
  friend bool operator==(const ProcessedCommand&, const ProcessedCommand&) = default;
};

// The reconcile job (document "*", kind "reconcile").
struct ReconcileJob {
  std::int64_t version = 0;
  std::string cursor;
};

// How hard a commit pushes its log to disk. NORMAL is what the engine runs
// with (see the durability note above); FULL also survives a power loss, at
// an fsync per transaction, and is there for measurements.
enum class SyncLevel : std::uint8_t { Normal, Full };

struct DocsStoreOptions {
  SyncLevel sync_level = SyncLevel::Normal;
  // The wall time of the rows' stamps; must outlive the store.
  std::reference_wrapper<const rt::Clock> clock;
};

// Called when a queued outbox batch could not be stored: on the store's
// writer thread (or, once the store is closing, on the thread that queued
// it), in queue order, with no store lock held, before the batch counts as
// done. It must not call the store (nor wait for anyone who is
// calling it).
using OutboxFailureHandler = std::function<void(const OutboxBatch& batch, const StoreError& error)>;
// One handler shared by every batch a publisher queues, so that a long
// queue holds no copy of it per batch.
using SharedFailureHandler = std::shared_ptr<const OutboxFailureHandler>;

// A new batch id: a random version-4 UUID in its 36-character lowercase
// hyphenated form.
std::string new_batch_id();

class DocsStore {
public:
  static constexpr std::string_view file_name = "docs.sqlite3";
  // Job kinds in use.
  static constexpr std::string_view job_wake = "wake";
  static constexpr std::string_view job_reconcile = "reconcile";
  static constexpr std::string_view job_remote_wake = "remote-wake";
  static constexpr std::string_view job_recovery = "recovery";
  // A chat owes the service a checkpoint (set with a set-aside batch; the
  // room that uploads the checkpoint finishes it).
  static constexpr std::string_view job_checkpoint = "checkpoint";
  // A chat hosted here holds work for this device (a queued message, a
  // command not carried out): the engine's start opens it. Not sync work,
  // so pending_counts leaves it out.
  static constexpr std::string_view job_deliver = "deliver";
  // The document id of the one job that covers every document.
  static constexpr std::string_view all_docs = "*";
  // A job page holds at most this many document ids.
  static constexpr std::int64_t max_job_page = 64;
  // How long a statement waits for a lock another connection holds.
  static constexpr int busy_timeout_ms = 5000;

  // The opening sequence: creates `folder` (and its parents), opens or
  // creates `docs.sqlite3` in it, refuses a file it must not write (see the
  // header note), sets WAL, the sync level, a 64 MiB log size limit and a
  // 5 s busy timeout, applies the migrations, and checkpoints the log
  // (which only logs its outcome). Fails with an Io error for the folder and
  // a Sqlite error for everything else; a refused file is left untouched.
  static StoreResult<std::shared_ptr<DocsStore>> open(const std::filesystem::path& folder,
                                                      DocsStoreOptions options);
  // The same for a database file at any path (its folder must exist).
  static StoreResult<std::shared_ptr<DocsStore>> open_file(const std::filesystem::path& file,
                                                           DocsStoreOptions options);

  // Writes (and reports) what is still queued, stops the writer thread and
  // closes the connection.
  ~DocsStore();

  // From now on every call reads and writes `docs.sqlite3` in `folder`
  // instead (an organisation's own profile folder, at a workspace switch):
  // the new file goes through the whole opening sequence of `open` first;
  // then, under the connection lock, whatever is queued is written to the
  // file left, and that file is closed. A batch queued after the call goes
  // to the new file. A failure leaves the store on the file it had. The
  // folder it already uses is no move.
  StoreResult<void> move_to(const std::filesystem::path& folder);
  DocsStore(const DocsStore&) = delete;
  DocsStore& operator=(const DocsStore&) = delete;

  // The database file the store reads and writes now (move_to changes it).
  std::filesystem::path path() const;
  // The clock of the rows' stamps (DocsStoreOptions::clock).
  const rt::Clock& clock() const noexcept { return clock_; }

  // ---- commands ledger ----
  StoreResult<bool> is_command_processed(std::string_view command_id);
  // Keeps the first time of a command recorded before.
  StoreResult<void> record_processed_command(std::string_view command_id);
  // Every recorded command (for the local import).
  StoreResult<std::vector<ProcessedCommand>> processed_commands();
  // Adds the given rows, keeping rows already present, in one transaction;
  // returns how many were new. A failure adds none.
  StoreResult<std::int64_t> merge_processed_commands(std::span<const ProcessedCommand> rows);

  // ---- snapshots ----
  StoreResult<std::optional<std::vector<std::uint8_t>>> load_snapshot(std::string_view doc_id);
  // The same bytes as a string, for a snapshot that is a JSON text (the
  // registry's): read straight into it, without a copy between.
  StoreResult<std::optional<std::string>> load_snapshot_text(std::string_view doc_id);
  StoreResult<std::optional<StoredSnapshot>> load_snapshot_with_cursor(std::string_view doc_id);
  // A document's snapshot and outbox batches, read in one read transaction
  // of a connection of its own, opened for the call: it waits for none of
  // the store's other calls (the write-ahead log lets a reader beside the
  // writer), so a chat can be read while others write. Batches still queued
  // for the writer thread are not seen. Writes nothing.
  struct StoredDocument {
    std::optional<StoredSnapshot> snapshot;
    std::vector<OutboxBatch> outbox;
  };
  StoreResult<StoredDocument> read_document_apart(std::string_view doc_id) const;
  StoreResult<bool> has_snapshot(std::string_view doc_id);
  // The stored cursor (NULL reads 0); an error when there is no row.
  StoreResult<std::int64_t> snapshot_cursor(std::string_view doc_id);
  // The stored epoch; 0 when NULL or when there is no row.
  StoreResult<std::int64_t> snapshot_epoch(std::string_view doc_id);
  // True only when the row exists and its cursor was saved as verified.
  StoreResult<bool> snapshot_cursor_verified(std::string_view doc_id);
  // Bytes only: an existing row keeps its cursor, epoch and verified mark.
  StoreResult<void> save_snapshot(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                  CoveredOutbox covered = {});
  // With a cursor and epoch, marked not verified.
  StoreResult<void> save_snapshot_at(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                     std::int64_t cursor, std::int64_t epoch);
  // With a cursor and epoch, marked verified.
  StoreResult<void> save_snapshot_verified(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                           std::int64_t cursor, std::int64_t epoch, CoveredOutbox covered = {});
  // Every save above also clears the document's outbox seeding mark while
  // the document has lost an outbox write in this process, so that its next
  // adoption seeds the outbox again.
  //
  // A save given `covered` deletes the rows it covers in its own
  // transaction, so a crash leaves every change in the snapshot or in a
  // row. It does so only while the document's outbox carries no seeding
  // mark: rows of an outbox seeded for a room are the room's to acknowledge
  // and stay. A batch that is not in the outbox (its write failed) drops
  // nothing.

  // A document made here whose first snapshot could not be saved (another
  // program held the file): every outbox batch of it builds on that
  // snapshot, so none is stored without it. The snapshot, as it was made
  // (cursor 0, `epoch`), goes into the transaction that stores the
  // document's next batch, unless a save of the document stores one first;
  // a row there by then is left as it is. Given again, the newer one is
  // owed.
  void owe_first_snapshot(std::string_view doc_id, std::vector<std::uint8_t> bytes, std::int64_t epoch);
  bool owes_first_snapshot(std::string_view doc_id);

  // Removes the document's snapshot, outbox rows (set-aside ones too), sync
  // jobs and seeding mark in one transaction; the commands ledger stays.
  StoreResult<void> delete_doc(std::string_view doc_id);

  // ---- outbox ----
  // Stores one batch now; a batch id already stored (for any document) is
  // left as it is. On failure the document counts as having lost an outbox
  // write (see the snapshot saves).
  StoreResult<void> add_outbox_batch(std::string_view doc_id, std::string_view batch_id,
                                     std::span<const std::uint8_t> bytes);
  // Stores the batches in one transaction, in order: all of them or, on
  // failure, none (a batch id already stored is left as it is). A failure
  // counts as no lost write: the caller still holds every batch.
  StoreResult<void> add_outbox_batches(std::string_view doc_id, std::span<const OutboxBatch> batches);
  // The same two for a change stored before it is made, whose caller holds
  // the change's document locked meanwhile (every thread that reads or
  // writes it waits, the engine's own tasks among them): each waits for the
  // connection, for the writer's report of what was queued before and for
  // a lock another program holds only until `until`, and then fails as a
  // held store does ("database is locked"). So a store another program
  // holds refuses the change by then rather than hold the document through
  // busy waits, its own and those of the calls ahead of it.
  // A deadline the calling thread set (`LockWait::Until`) bounds every call
  // alike: its wait for the connection, for what was queued before and for
  // another program's lock.
  using Deadline = rt::Instant;
  StoreResult<void> flush_outbox_until(Deadline until);
  StoreResult<void> add_outbox_batches_until(std::string_view doc_id, std::span<const OutboxBatch> batches,
                                             Deadline until);
  // Queues one batch for the writer thread and returns its sequence number
  // (1, 2, ...). Never touches SQLite; waits only while the queue is full
  // (the writer is a transaction behind). A batch that fails to store is
  // handed to `on_failure` and the document counts as having lost an
  // outbox write, as with add_outbox_batch. Once the store is closing the
  // batch fails at once, on the calling thread, and the answer is 0.
  std::uint64_t queue_outbox_batch(std::string_view doc_id, const OutboxBatch& batch,
                                   OutboxFailureHandler on_failure = {});
  std::uint64_t queue_outbox_batch(std::string_view doc_id, const OutboxBatch& batch,
                                   SharedFailureHandler on_failure);
  // Waits (blocking) until every batch queued before the call has been
  // written or has failed (a failure goes to the batch's handler first).
  StoreResult<void> flush_outbox();
  // The same for a task: waits without blocking its thread.
  rt::Awaitable<StoreResult<void>> outbox_flushed();
  // The highest sequence number whose batch (and every one before it) has
  // been written or has failed.
  std::uint64_t outbox_done_seq() const;

  // Seeds a chat's outbox once: sets the seeding mark and, only when the
  // mark is new, stores each update as a batch with a fresh id, in order.
  StoreResult<void> seed_outbox(std::string_view doc_id, std::span<const std::vector<std::uint8_t>> updates);
  StoreResult<bool> is_outbox_initialized(std::string_view doc_id);
  // In the order they were written.
  StoreResult<std::vector<OutboxBatch>> load_outbox(std::string_view doc_id);
  StoreResult<std::vector<OutboxBatch>> load_outbox_for_checkpoint(std::string_view doc_id);
  StoreResult<void> mark_needs_checkpoint(std::string_view doc_id, std::string_view batch_id);
  StoreResult<void> remove_outbox_batch(std::string_view doc_id, std::string_view batch_id);
  // The same for many acknowledged batches, in one transaction.
  StoreResult<void> remove_outbox_batches(std::string_view doc_id, std::span<const std::string> batch_ids);
  StoreResult<bool> has_outbox_blocking(std::string_view doc_id);
  // Takes a batch that no longer imports out of the outbox, keeping its
  // bytes with the reason, and schedules the document's "checkpoint" job,
  // in one transaction; a batch not in the outbox only schedules the job.
  StoreResult<void> set_aside_outbox_batch(std::string_view doc_id, std::string_view batch_id,
                                           std::string_view reason);
  StoreResult<std::vector<SetAsideBatch>> load_set_aside(std::string_view doc_id);
  StoreResult<PendingCounts> pending_counts();

  // ---- sync jobs ----
  // Raises the job clock and gives the (document, kind) job that version,
  // its cursor reset; one transaction.
  StoreResult<void> schedule_job(std::string_view doc_id, std::string_view kind);
  StoreResult<std::optional<std::int64_t>> job_version(std::string_view doc_id, std::string_view kind);
  // Deletes the job only while its version is still `version`.
  StoreResult<void> finish_job(std::string_view doc_id, std::string_view kind, std::int64_t version);
  // Document ids with a job of `kind` after `after` (empty: from the
  // start), ascending, at most min(limit, 64).
  StoreResult<std::vector<std::string>> sync_job_page_blocking(std::string_view kind, std::string_view after,
                                                               std::int64_t limit);
  StoreResult<std::optional<ReconcileJob>> read_reconcile_job();
  // One transaction, only while the reconcile job still has `version`: a
  // non-empty list raises the clock once, gives every chat a "wake" job at
  // that version and moves the reconcile cursor to the last id; an empty
  // list finishes the reconcile job.
  StoreResult<void> reconcile_step(std::int64_t version, std::span<const std::string> chat_ids);
  // Document ids after `after` that have an outbox row or a "wake" job,
  // ascending, at most min(limit, 64).
  StoreResult<std::vector<std::string>> durable_work_page(std::string_view after, std::int64_t limit);

  // ---- maintenance ----
  // Checkpoints the write-ahead log and truncates it; only logs the outcome.
  void checkpoint_wal(std::string_view reason);
  // Checkpoints, then VACUUMs when the free pages hold at least 32 MiB and
  // at least a quarter of the file; only logs failures.
  void reclaim();

  // How many statements found the file held by another connection (a
  // program with it open in a write transaction) so far; each waited for it
  // up to the busy timeout.
  std::uint64_t lock_waits() const noexcept { return lock_wait_.waits(); }
  // From now on no statement waits for such a lock: the one waiting gives
  // up at its next retry, and every later one at once ("database is
  // locked"). For a stop that must end while another program holds the file.
  void stop_waiting_for_locks() noexcept { lock_wait_.stop_waiting(); }
  // A statement waits for another program's lock now (it retried within the
  // last `span`).
  bool waits_for_locks_now(rt::Duration span = std::chrono::milliseconds(250)) const {
    return lock_wait_.waited_within(span);
  }

  // The store's write gate: snapshot writers of all chats take it, so at
  // most one worker-driven snapshot write runs at a time.
  rt::AsyncMutex& write_gate() noexcept { return write_gate_; }

  // Brings an open connection's schema to the newest version, one
  // transaction per migration; a file whose schema is newer than this
  // engine's is left as it is, with success. `clock` stamps each migration.
  static StoreResult<void> migrate(sqlite3* db, const rt::Clock& clock);

private:
  DocsStore(std::filesystem::path path, std::unique_ptr<Connection> conn, const rt::Clock& clock,
            SyncLevel sync_level);
  // Puts the checkpointing connection (none: commits checkpoint the log
  // themselves) on the current connection; the connection lock is held or
  // no other thread can reach the store yet.
  void start_checkpointer_locked(StoreResult<std::unique_ptr<Connection>> own);
  // Runs `f` under the connection lock, after writing what is queued.
  template <class F>
  auto with_conn(F&& f) -> decltype(f(std::declval<Connection&>()));
  // The same, waiting for the lock and another program's only until `until`.
  template <class F>
  auto with_conn_until(Deadline until, F&& f) -> decltype(f(std::declval<Connection&>()));
  template <class Write>
  StoreResult<void> save_with_seeding_mark(std::string_view doc_id, CoveredOutbox covered, Write&& write);
  void write_queued_locked();
  // Takes the connection only to write what is queued.
  StoreResult<void> flush_queued();
  void note_failed_outbox_doc(std::string_view doc_id);
  bool outbox_write_failed(std::string_view doc_id);
  // A first snapshot owed (see owe_first_snapshot), and those a transaction
  // wrote: once it commits they are no longer owed, unless given again
  // meanwhile.
  struct OwedSnapshot {
    std::vector<std::uint8_t> bytes;
    std::int64_t epoch = 0;
  };
  using WrittenOwed = std::vector<std::pair<std::string, std::shared_ptr<const OwedSnapshot>>>;
  // Inside the caller's transaction, with the connection held.
  StoreResult<void> write_owed_snapshot(Connection& c, std::string_view doc_id, WrittenOwed& written);
  void owed_written(const WrittenOwed& written);
  void forget_owed_snapshot(std::string_view doc_id);
  // The batches in one transaction, in order, the document's owed snapshot
  // first.
  StoreResult<void> insert_batches(Connection& c, std::string_view doc_id, std::span<const OutboxBatch> batches);

  mutable std::mutex path_mu_;
  std::filesystem::path path_;  // under path_mu_
  const rt::Clock& clock_;
  const SyncLevel sync_level_;
  // Timed: a change kept before it is made waits for it only so long.
  std::timed_mutex conn_mu_;
  // Before the connection it is installed on, so that it goes after it.
  LockWait lock_wait_;
  std::unique_ptr<Connection> conn_;  // under conn_mu_; null once closed
  std::mutex failed_mu_;
  std::set<std::string, std::less<>> failed_outbox_docs_;  // under failed_mu_
  std::mutex owed_mu_;
  std::map<std::string, std::shared_ptr<const OwedSnapshot>, std::less<>> owed_snapshots_;  // under owed_mu_
  std::unique_ptr<OutboxWriter> writer_;
  rt::AsyncMutex write_gate_;
  // Set by open_file: checkpoints the log off the connection's commits.
  std::unique_ptr<WalCheckpointer> checkpointer_;  // under conn_mu_
};

}  // namespace tessarin::sync
