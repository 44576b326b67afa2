// The account-wide registry replica: rows of named tables whose every field
// carries a hybrid-clock stamp, this device's writes queued as row
// operations in pending batches for the registry room, and the clock.
//
// One RegistryDoc per engine, owned by the workspace host behind one lock:
// every method runs with that lock held by the caller and never waits. Not
// copyable. Watchers learn of changes through the signals (revision watch,
// unsent-batches nudge) that the owner attaches; callers that poll compare
// revision().
#pragma once

#include <cstddef>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "doc/registry/clock.hpp"
#include "doc/registry/kept_writes.hpp"
#include "doc/registry/records.hpp"
#include "doc/registry/row_write_log.hpp"

namespace tessarin::registry {

struct RegistrySignals;
struct DecodedChatRows;

// At most this many operations share one pending batch.
inline constexpr std::size_t max_batch_ops = 400;

using RowMap = std::unordered_map<std::string, RegistryRow>;
using TableMap = std::unordered_map<std::string, RowMap>;

// What a re-seed did: rows stored, the replaced tables matched, or local rows
// were queued again for the room.
enum class ReseedOutcome : std::uint8_t { Stored = 0, Replaced = 1, Requeued = 2 };

// What a run of local writes did, so that it can be taken back: the clock
// stamps it was given and the stored rows as they stood before it first
// replaced them.
struct WriteRecord {
  std::unordered_set<std::string> stamps;
  std::map<std::pair<std::string, std::string>, std::optional<RegistryRow>> rows;  // by table and id
  // When the run first found recorded writes of others unsettled in the
  // replica (what it read may rest on them): the replica's count of
  // take-backs then. None while it never did.
  std::optional<std::uint64_t> saw_unsettled;

  bool empty() const noexcept { return stamps.empty() && rows.empty(); }
};

class RegistryDoc {
public:
  explicit RegistryDoc(std::string device_id, const rt::Clock& clock);
  RegistryDoc(RegistryDoc&&) noexcept;
  RegistryDoc& operator=(RegistryDoc&&) noexcept;
  RegistryDoc(const RegistryDoc&) = delete;
  RegistryDoc& operator=(const RegistryDoc&) = delete;
  ~RegistryDoc();

  // ---- State ----
  const std::string& device_id() const noexcept { return device_id_; }
  // Oldest first. A deque, since compaction takes batches out near the
  // front of a long queue.
  const std::deque<PendingBatch>& pending() const noexcept { return pending_; }
  const TableMap& tables() const noexcept { return tables_; }
  std::uint64_t server_seq() const noexcept { return server_seq_; }
  std::uint64_t gc_floor() const noexcept { return gc_floor_; }
  HlcClock clock() const { return clock_.state(); }
  std::uint64_t revision() const noexcept { return revision_; }
  bool local_only() const noexcept { return local_only_; }
  bool local_writes() const noexcept { return local_writes_; }

  // Wakes the owner's watchers on every revision change and the registry
  // client whenever batches are queued. May be left unattached.
  void attach_signals(std::shared_ptr<RegistrySignals> signals);

  // ---- The clock ----
  std::string next_hlc();
  // Raises the clock to the newest clock of the row as this device sees it
  // (bounded by the wall clock plus a day); queues nothing.
  void observe_row_clock(std::string_view table, std::string_view id);

  // ---- Writes ----
  void queue_row_op(std::string table, std::string id, RowOpKind op, FieldMap set);
  // Deletes several rows under one stamp, in one push.
  void queue_row_deletes(const std::vector<std::pair<std::string, std::string>>& rows);
  void push_batches(std::vector<RowOp> ops);
  void apply_local_op(const RowOp& op);
  // Puts `row` under its own kind and id, replacing what was there. Does not
  // touch the revision: the registry client bumps it once per frame.
  void store_row(RegistryRow row);
  void bump_revision();

  // ---- Taking writes back ----
  // While `record` is set, every stamp handed out and every stored row first
  // replaced is noted in it; null stops the noting.
  // Noting starts with a look at the unsettled writes of others
  // (`WriteRecord::saw_unsettled`).
  void record_writes(WriteRecord* record);
  // Until it is settled or taken back, a recorded write never merges with
  // another in compaction, so that taking it back cannot lose what another
  // write queued, and never leaves for the room (take_unsent_batches).
  // Removes what the recorded writes did: their operations leave the unsent
  // batches, and the fields they stamped in stored rows get back their
  // earlier value (noted as stored rows, so that readers of the rows stored
  // since a point see them change). Writes of others, also to the same
  // rows, stay.
  void take_back(const WriteRecord& record);
  // The recorded writes stay: compaction may merge them again, and the
  // batches they held back may go to the room.
  void settle(const WriteRecord& record);
  // Whether some recorded write is neither settled nor taken back yet.
  bool has_unsettled() const noexcept { return !unsettled_.empty(); }
  // How many stamps of such writes the replica holds.
  std::size_t unsettled_stamps() const noexcept { return unsettled_.size(); }
  // Whether such a write stamped the row as it is read (a field it holds,
  // or its deletion): that much of the row may still be taken back.
  bool stamped_unsettled(const RegistryRow& row) const;
  // How many records were taken back so far.
  std::uint64_t taken_back_count() const noexcept { return taken_back_; }

  // ---- The change log ----
  // What the recorded writes did, as a change-log record (kept_writes.hpp):
  // only the fields and deletions their stamps wrote.
  KeptWrites kept_writes(const WriteRecord& record) const;
  // Applies a record by the last-writer rule and raises the clock past its
  // stamps; a batch still queued under its id is skipped.
  void apply_kept_writes(const KeptWrites& writes);

  // ---- Reads ----
  // The row as this device sees it: the stored row with every queued
  // operation for it applied in order; none when missing or deleted.
  std::optional<RegistryRow> row_value(std::string_view table, std::string_view id) const;
  // The same row with a deletion kept as the row's `deleted` flag; none only
  // when neither the stored rows nor the queue know it.
  std::optional<RegistryRow> folded_row(std::string_view table, std::string_view id) const;
  bool row_exists(std::string_view table, std::string_view id) const;
  // Every live row of `table` as row_value gives it; no order.
  std::vector<RegistryRow> table_rows(std::string_view table) const;
  // The point after the last stored row, and the ids of `table`'s rows
  // stored since such a point (none when that is no longer known: the
  // caller then reads the whole table). Queued operations are not in it.
  RowWriteCursor row_write_cursor() const { return written_.cursor(); }
  // The chat rows chat_row() decoded since the replica last changed (none
  // in a replica moved from), kept for its next reads (tables.cpp).
  DecodedChatRows* decoded_chat_rows() const noexcept { return decoded_chats_.get(); }
  std::optional<std::vector<std::string_view>> rows_stored_since(RowWriteCursor since, std::string_view table) const {
    return written_.since(since, table);
  }

  // ---- Hand-over to the sync side ----
  // The unsent batches, in order, up to the first one holding a recorded
  // write neither settled nor taken back: such a write may still be taken
  // back, so it goes to the room only once settled (which nudges the
  // client again).
  std::vector<PendingBatch> take_unsent_batches();
  void drop_batch(std::string_view batch);
  // Rows broadcast by the room, stored in order under one revision bump;
  // the server sequence moves to `seq` only when it is the next one. True
  // when `seq` skipped ahead of it (rows were missed).
  bool store_room_rows(std::uint64_t seq, std::vector<RegistryRow> rows);
  // The room acknowledged the batch: its operations go into the stored rows
  // (by the last-writer rule, so a row the room's broadcast did not bring is
  // not lost with the batch), then the batch leaves the queue.
  void retire_acked_batch(std::string_view batch);
  // The link ended: every pending batch goes out again on the next push.
  void clear_in_flight();

  // ---- Compaction, mode and re-seed ----
  // Merges successive single-operation batches of the unsent tail that write
  // the same row; returns the number of merges.
  std::size_t compact_pending_batches();
  void set_local_only(bool on);
  ReseedOutcome queue_reseed(std::uint64_t seq, bool full, std::uint64_t gc_floor, std::vector<RegistryRow> rows);

  // ---- Snapshot ----
  // The snapshot as a record: what snapshot_text writes, as a copy.
  PersistedState persisted_state() const;
  // The snapshot's text, written straight from the rows: a copy of them
  // would hold more than the text. `expected_size` is room reserved at once,
  // so that a long text is not moved again and again as it grows.
  std::string snapshot_text(std::size_t expected_size = 0) const;
  friend Result<RegistryDoc> load_registry_snapshot(std::string_view text, std::string device_id,
                                                    const rt::Clock& clock);

private:
  struct CompactionMemo;

  const RegistryRow* stored_row(std::string_view table, std::string_view id) const;
  // The snapshot record's fields other than its rows and batches.
  PersistedState persisted_head() const;
  // Whether one of the batch's operations carries a stamp of a recorded
  // write neither settled nor taken back.
  bool holds_unsettled(const PendingBatch& batch) const;
  void forget_compaction();
  void notify_revision();

  std::string device_id_;
  std::deque<PendingBatch> pending_;
  TableMap tables_;
  RowWriteLog written_;  // every store into tables_, and every row taken back
  std::uint64_t server_seq_ = 0;
  std::uint64_t gc_floor_ = 0;
  HybridClock clock_;
  std::uint64_t revision_ = 0;
  bool local_only_ = false;
  bool local_writes_ = false;
  std::shared_ptr<RegistrySignals> signals_;
  // What the last walk of the unsent tail learned, so that appending a batch
  // does not walk the whole tail again (see compact.cpp).
  std::unique_ptr<CompactionMemo> memo_;
  // One step of the engine (a send, a turn's start) reads the same chat's
  // row many times over: the decoded rows are kept until anything changes.
  mutable std::unique_ptr<DecodedChatRows> decoded_chats_;
  WriteRecord* record_ = nullptr;
  // Stamps of recorded writes neither settled nor taken back.
  std::unordered_set<std::string> unsettled_;
  std::uint64_t taken_back_ = 0;
};

// Reads a snapshot written by snapshot_text(). Fails with "json: " and the
// JSON reader's error, or with "schema: unknown registry snapshot version N".
Result<RegistryDoc> load_registry_snapshot(std::string_view text, std::string device_id,
                                           const rt::Clock& clock);

// Saves the snapshot to `path`, replacing the file atomically.
Result<void> save_registry_snapshot(const RegistryDoc& doc, const std::string& path);

// Appends one start-up migration write: an upsert stamped at max(time_ms, 1),
// counter 0, device "migration".
void push_migration_write(std::vector<RowOp>& writes, std::string table, std::string id, std::int64_t time_ms,
                          FieldMap set);

// The latest of the given times in whole milliseconds; 1 when there is none.
std::int64_t newest_timestamp_ms(const std::vector<std::optional<Timestamp>>& times);

}  // namespace tessarin::registry
