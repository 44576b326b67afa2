/*
 * Runs the document store's SQL over one shared connection. Nearly every call goes through
 * with_conn, which takes conn_mu_, writes the outbox batches still queued in writer_, and only
 * then runs the caller's statements, so a read sees what was queued before it; read_document_apart
 * opens a connection of its own instead. Writes of several statements go through in_transaction
 * and leave nothing behind on failure. owed_mu_ and failed_mu_ guard small in-memory sets and may
 * be taken while the connection is held; the connection is not waited for while either is held.
 */
#include "sync/store/docs_store.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/runtime/blocking.hpp"
#include "sync/store/connection.hpp"
#include "sync/store/maintenance.hpp"
#include "sync/store/stamp.hpp"
#include "sync/store/outbox_writer.hpp"
#include "sync/store/wal_checkpointer.hpp"

namespace tessarin::sync {

namespace {

StoreError closed_error() { return StoreError::sqlite("store is closed"); }

// The low byte of an extended code is its primary code, so SQLITE_BUSY_SNAPSHOT (517) counts too:
// 517 & 0xff is 5, SQLITE_BUSY.
bool is_held(const StoreError& e) { return e.kind == StoreError::Kind::Sqlite && (e.sqlite_code & 0xff) == SQLITE_BUSY; }

// What rusqlite-style callers see when a single-row read finds nothing.
StoreError no_rows_error() { return StoreError::sqlite("Query returned no rows"); }

template <class T>
std::unexpected<StoreError> failed(StoreResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Runs a statement that returns no rows.
template <class Bind>
StoreResult<void> run(Connection& conn, const char* sql, Bind&& bind) {
  // Connection::query hands out one cached statement per SQL text, so two live Query objects must
  // not share the same text; here q is reset when the helper returns.
  auto q = conn.query(sql);
  if (!q) return failed(q);
  // A failed bind is not checked here: the Query keeps the first bad code and run() returns it
  // before anything executes.
  bind(*q);
  return q->run();
}

// The first row's column 0 read by `read`, or nullopt without a row.
template <class Bind, class Read>
auto first_row(Connection& conn, const char* sql, Bind&& bind, Read&& read)
    -> StoreResult<std::optional<decltype(read(std::declval<Query&>()))>> {
  using T = decltype(read(std::declval<Query&>()));
  auto q = conn.query(sql);
  if (!q) return failed(q);
  bind(*q);
  auto row = q->step();
  if (!row) return failed(row);
  if (!*row) return std::optional<T>();
  // read must return owned values, as text() and blob() do, because q resets the statement on
  // return and SQLite's column pointers end with it.
  return std::optional<T>(read(*q));
}

// Every row of `q`, each read by `read`.
template <class Read>
auto all_rows(Query& q, Read&& read) -> StoreResult<std::vector<decltype(read(q))>> {
  std::vector<decltype(read(q))> out;
  for (;;) {
    auto row = q.step();
    if (!row) return failed(row);
    if (!*row) return out;
    out.push_back(read(q));
  }
}

// Whether `sql` finds a row for `id`.
StoreResult<bool> exists(Connection& conn, const char* sql, std::string_view id) {
  auto r = first_row(conn, sql, [&](Query& q) { q.bind(1, id); }, [](Query&) { return true; });
  if (!r) return failed(r);
  return r->has_value();
}

// The integer in column 0 of the row `sql` finds for `id`, if any.
StoreResult<std::optional<std::int64_t>> integer_for(Connection& conn, const char* sql, std::string_view id) {
  // A NULL in the column reads as 0, as sqlite3_column_int64 converts it, so NULL and 0 look alike
  // unless the SQL tells them apart.
  return first_row(conn, sql, [&](Query& q) { q.bind(1, id); }, [](Query& q) { return q.int64(0); });
}

StoreResult<std::vector<OutboxBatch>> outbox_rows(Connection& conn, const char* sql, std::string_view doc_id) {
  auto q = conn.query(sql);
  if (!q) return failed(q);
  q->bind(1, doc_id);
  return all_rows(*q, [](Query& row) { return OutboxBatch{row.text(0), row.blob(1)}; });
}

StoreResult<std::vector<std::string>> id_rows(Query& q) {
  return all_rows(q, [](Query& row) { return row.text(0); });
}

// A negative LIMIT means no limit to SQLite, so it is raised to 0, which gives an empty page;
// anything above max_job_page is cut down to it.
std::int64_t page_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 0, DocsStore::max_job_page); }

constexpr const char* insert_outbox_sql = "INSERT OR IGNORE INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)";

StoreResult<void> insert_outbox(Connection& conn, std::string_view doc_id, std::string_view batch_id,
                                std::span<const std::uint8_t> bytes) {
  return run(conn, insert_outbox_sql, [&](Query& q) { q.bind(1, doc_id).bind(2, batch_id).bind(3, bytes); });
}

// A snapshot row with its cursor and epoch, saved now.
StoreResult<void> write_snapshot_with_cursor(Connection& conn, const char* sql, std::string_view doc_id,
                                             std::span<const std::uint8_t> bytes, std::int64_t cursor,
                                             std::int64_t epoch, std::int64_t saved_at) {
  // The placeholders do not follow the argument order: ?3 is saved_at, ?4 the cursor and ?5 the
  // epoch. Every SQL text passed in must number them so.
  return run(conn, sql,
             [&](Query& q) { q.bind(1, doc_id).bind(2, bytes).bind(3, saved_at).bind(4, cursor).bind(5, epoch); });
}

// Raises the job clock and gives the job its value; inside the caller's
// transaction.
StoreResult<void> schedule_job_in(Connection& conn, std::string_view doc_id, std::string_view kind) {
  // The clock goes up first, so a job scheduled again gets a higher version than before. With the
  // clock at 7 the job gets 8, and a finish_job still holding 7 deletes nothing. Rescheduling also
  // empties the job's cursor, so its work starts from the beginning.
  if (auto r = conn.exec("UPDATE sync_job_clock SET value=value+1 WHERE id=1"); !r) return r;
  return run(conn,
             "INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,?2,value FROM sync_job_clock WHERE id=1 "
             "ON CONFLICT(doc_id,kind) DO UPDATE SET version=excluded.version,cursor=''",
             [&](Query& q) { q.bind(1, doc_id).bind(2, kind); });
}

}  // namespace

std::string new_batch_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The Connection is lent to f only while conn_mu_ is held. f must finish its queries inside the
// call and return copies, never a Query or a pointer into one.
template <class F>
auto DocsStore::with_conn(F&& f) -> decltype(f(std::declval<Connection&>())) {
  // A thread with a deadline waits for the connection (behind statements
  // that may each wait the busy timeout) only until then.
  std::unique_lock lock(conn_mu_, std::defer_lock);
  if (const auto until = LockWait::thread_deadline()) {
    if (!lock.try_lock_until(*until)) return std::unexpected(held_store_error());
  } else {
    lock.lock();
  }
  if (!conn_) return std::unexpected(closed_error());
  // Before f, so that its reads see the queued batches and its deletes cover them. A batch that
  // fails here does not fail f: its error goes to the batch's own handler.
  write_queued_locked();
  return f(*conn_);
}

template <class F>
auto DocsStore::with_conn_until(Deadline until, F&& f) -> decltype(f(std::declval<Connection&>())) {
  LockWait::Until bounded(until);
  return with_conn(std::forward<F>(f));
}

DocsStore::DocsStore(std::filesystem::path path, std::unique_ptr<Connection> conn, const rt::Clock& clock,
                     SyncLevel sync_level)
    : path_(std::move(path)), clock_(clock), sync_level_(sync_level),
      lock_wait_(std::chrono::milliseconds(busy_timeout_ms)), conn_(std::move(conn)) {
  lock_wait_.install(conn_->raw());
  // Made last, once the connection is in place, because the callback writes through it. The result
  // is dropped since batch failures reach their handlers by way of writer_->written.
  writer_ = std::make_unique<OutboxWriter>([this] { (void)flush_queued(); });
}

DocsStore::~DocsStore() {
  // The writer stores and reports what is queued before it ends; anything
  // queued from then on fails at once.
  writer_->stop();
  // Taken only after stop(): the writer needs this lock to store its last batches, and holding it
  // here would leave both waiting for each other.
  std::lock_guard lock(conn_mu_);
  // The hook goes before the connection it is on.
  if (checkpointer_) checkpointer_->detach();
  conn_.reset();
}

std::filesystem::path DocsStore::path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

StoreResult<void> DocsStore::flush_queued() {
  // The empty body is enough: with_conn writes the queue before calling it. An OK result says the
  // connection was reached, not that each batch was stored.
  return with_conn([](Connection&) -> StoreResult<void> { return {}; });
}

void DocsStore::note_failed_outbox_doc(std::string_view doc_id) {
  std::lock_guard lock(failed_mu_);
  if (!failed_outbox_docs_.contains(doc_id)) failed_outbox_docs_.emplace(doc_id);
}

bool DocsStore::outbox_write_failed(std::string_view doc_id) {
  std::lock_guard lock(failed_mu_);
  return failed_outbox_docs_.contains(doc_id);
}

// ---- commands ledger ----

StoreResult<bool> DocsStore::is_command_processed(std::string_view command_id) {
  return with_conn(
      [&](Connection& c) { return exists(c, "SELECT 1 FROM processed_commands WHERE command_id = ?1", command_id); });
}

StoreResult<void> DocsStore::record_processed_command(std::string_view command_id) {
  return with_conn([&](Connection& c) {
    return run(c, "INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, ?2)",
               [&](Query& q) { q.bind(1, command_id).bind(2, stamp_ms(clock_)); });
  });
}

StoreResult<std::vector<ProcessedCommand>> DocsStore::processed_commands() {
  return with_conn([&](Connection& c) -> StoreResult<std::vector<ProcessedCommand>> {
    auto q = c.query("SELECT command_id, processed_at FROM processed_commands");
    if (!q) return failed(q);
    return all_rows(*q, [](Query& row) { return ProcessedCommand{row.text(0), row.int64(1)}; });
  });
}

StoreResult<std::int64_t> DocsStore::merge_processed_commands(std::span<const ProcessedCommand> rows) {
  return with_conn([&](Connection& c) {
    return in_transaction(c, clock_, [&]() -> StoreResult<std::int64_t> {
      std::int64_t merged = 0;
      for (const auto& row : rows) {
        auto r = run(c, "INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, ?2)",
                     [&](Query& q) { q.bind(1, row.command_id).bind(2, row.processed_at); });
        if (!r) return failed(r);
        // Must be read right after its insert, as changes() covers only the last statement. An
        // ignored row adds 0, so three rows of which one is already known give 2.
        merged += c.changes();
      }
      return merged;
    });
  });
}

// ---- snapshots ----

StoreResult<std::optional<std::vector<std::uint8_t>>> DocsStore::load_snapshot(std::string_view doc_id) {
  return with_conn([&](Connection& c) {
    return first_row(
        c, "SELECT bytes FROM snapshots WHERE doc_id = ?1", [&](Query& q) { q.bind(1, doc_id); },
        [](Query& q) { return q.blob(0); });
  });
}

StoreResult<std::optional<std::string>> DocsStore::load_snapshot_text(std::string_view doc_id) {
  return with_conn([&](Connection& c) {
    return first_row(
        c, "SELECT bytes FROM snapshots WHERE doc_id = ?1", [&](Query& q) { q.bind(1, doc_id); },
        [](Query& q) { return q.blob_text(0); });
  });
}

StoreResult<std::optional<StoredSnapshot>> DocsStore::load_snapshot_with_cursor(std::string_view doc_id) {
  return with_conn([&](Connection& c) {
    return first_row(
        c, "SELECT bytes, cursor, epoch FROM snapshots WHERE doc_id = ?1", [&](Query& q) { q.bind(1, doc_id); },
        [](Query& q) { return StoredSnapshot{q.blob(0), q.int64(1), q.int64(2)}; });
  });
}

StoreResult<DocsStore::StoredDocument> DocsStore::read_document_apart(std::string_view doc_id) const {
  // Neither conn_mu_ nor the writer is involved, so a long read does not hold up the store's other
  // calls. In return, batches still queued and snapshots still owed are not in the result: it
  // shows only what is committed in the file.
  auto conn = Connection::open(path_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto& c = **conn;
  // lock_wait_ is installed on the shared connection only, so this one needs its own wait for a
  // locked file.
  if (auto r = c.set_busy_timeout(busy_timeout_ms); !r) return std::unexpected(std::move(r.error()));
  // Both reads see one state of the file.
  if (auto r = c.exec("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  // A return before COMMIT needs no rollback: conn closes on the way out, and closing ends the
  // transaction.
  StoredDocument out;
  auto snapshot = first_row(
      c, "SELECT bytes, cursor, epoch FROM snapshots WHERE doc_id = ?1", [&](Query& q) { q.bind(1, doc_id); },
      [](Query& q) { return StoredSnapshot{q.blob(0), q.int64(1), q.int64(2)}; });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  out.snapshot = std::move(*snapshot);
  auto outbox = outbox_rows(c, "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 ORDER BY ordinal", doc_id);
  if (!outbox) return std::unexpected(std::move(outbox.error()));
  out.outbox = std::move(*outbox);
  (void)c.exec("COMMIT");
  return out;
}

StoreResult<bool> DocsStore::has_snapshot(std::string_view doc_id) {
  return with_conn([&](Connection& c) { return exists(c, "SELECT 1 FROM snapshots WHERE doc_id = ?1", doc_id); });
}

StoreResult<std::int64_t> DocsStore::snapshot_cursor(std::string_view doc_id) {
  return with_conn([&](Connection& c) -> StoreResult<std::int64_t> {
    auto r = integer_for(c, "SELECT COALESCE(cursor, 0) FROM snapshots WHERE doc_id = ?1", doc_id);
    if (!r) return failed(r);
    // A missing document is an error here, while snapshot_epoch answers 0 for it.
    if (!*r) return std::unexpected(no_rows_error());
    return **r;
  });
}

StoreResult<std::int64_t> DocsStore::snapshot_epoch(std::string_view doc_id) {
  return with_conn([&](Connection& c) -> StoreResult<std::int64_t> {
    auto r = integer_for(c, "SELECT COALESCE(epoch, 0) FROM snapshots WHERE doc_id = ?1", doc_id);
    if (!r) return failed(r);
    return r->value_or(0);
  });
}

StoreResult<bool> DocsStore::snapshot_cursor_verified(std::string_view doc_id) {
  return with_conn([&](Connection& c) -> StoreResult<bool> {
    auto r = integer_for(c, "SELECT cursor_verified FROM snapshots WHERE doc_id = ?1", doc_id);
    if (!r) return failed(r);
    return r->value_or(0) == 1;
  });
}

template <class Write>
StoreResult<void> DocsStore::save_with_seeding_mark(std::string_view doc_id, CoveredOutbox covered, Write&& write) {
  // Shared by the three snapshot saves. The snapshot, the removal of the outbox rows it covers and
  // the seeding mark change in one transaction, so rows never go without the snapshot that holds
  // them. The owed snapshot is forgotten only after the commit; when the save fails it stays owed.
  auto saved = with_conn([&](Connection& c) {
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      if (auto r = write(c); !r) return r;
      // With ordinals 4, 5 and 6 and the covered batch at 5, rows 4 and 5 go and 6 stays. If the
      // covered batch is no longer there, the inner SELECT gives NULL, the comparison is never
      // true and nothing is deleted. A document that has its seeding mark keeps all its rows.
      if (!covered.through_batch.empty()) {
        // Rows are numbered in the order they were queued, so every row up
        // to the covered batch holds changes the snapshot has.
        auto dropped = run(c,
                           "DELETE FROM chat_outbox WHERE doc_id=?1 AND ordinal <= "
                           "(SELECT ordinal FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2) "
                           "AND NOT EXISTS (SELECT 1 FROM chat_outbox_initialized WHERE doc_id=?1)",
                           [&](Query& q) { q.bind(1, doc_id).bind(2, covered.through_batch); });
        if (!dropped) return dropped;
      }
      // A document that lost an outbox write in this process is seeded
      // afresh at its next adoption.
      if (!outbox_write_failed(doc_id)) return {};
      // With the mark gone, the next seed_outbox inserts it again and stores the document's
      // updates instead of returning early.
      return run(c, "DELETE FROM chat_outbox_initialized WHERE doc_id=?1", [&](Query& q) { q.bind(1, doc_id); });
    });
  });
  // Any snapshot of the document holds what its first one did.
  if (saved) forget_owed_snapshot(doc_id);
  return saved;
}

void DocsStore::owe_first_snapshot(std::string_view doc_id, std::vector<std::uint8_t> bytes, std::int64_t epoch) {
  // Shared and const, so write_owed_snapshot can take the pointer under owed_mu_ and write the
  // bytes after letting the lock go. A second call for the same document makes a new object, which
  // owed_written tells apart by its address.
  auto owed = std::make_shared<const OwedSnapshot>(OwedSnapshot{std::move(bytes), epoch});
  std::lock_guard lock(owed_mu_);
  owed_snapshots_.insert_or_assign(std::string(doc_id), std::move(owed));
}

bool DocsStore::owes_first_snapshot(std::string_view doc_id) {
  std::lock_guard lock(owed_mu_);
  return owed_snapshots_.contains(doc_id);
}

void DocsStore::forget_owed_snapshot(std::string_view doc_id) {
  std::lock_guard lock(owed_mu_);
  if (auto it = owed_snapshots_.find(doc_id); it != owed_snapshots_.end()) owed_snapshots_.erase(it);
}

StoreResult<void> DocsStore::write_owed_snapshot(Connection& c, std::string_view doc_id, WrittenOwed& written) {
  if (std::ranges::any_of(written, [&](const auto& w) { return w.first == doc_id; })) return {};
  std::shared_ptr<const OwedSnapshot> owed;
  {
    std::lock_guard lock(owed_mu_);
    if (auto it = owed_snapshots_.find(doc_id); it != owed_snapshots_.end()) owed = it->second;
  }
  if (!owed) return {};
  // DO NOTHING lets a snapshot already stored win over the owed one. The document is listed in
  // written either way, since a stored snapshot settles the debt too. The cursor starts at 0.
  auto r = write_snapshot_with_cursor(c,
                                      "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(doc_id) DO NOTHING",
                                      doc_id, owed->bytes, 0, owed->epoch, stamp_ms(clock_));
  if (!r) return r;
  // Only noted, not yet forgotten: the transaction can still roll back, and the snapshot must then
  // remain owed. owed_written clears it after the commit.
  written.emplace_back(std::string(doc_id), std::move(owed));
  return {};
}

void DocsStore::owed_written(const WrittenOwed& written) {
  if (written.empty()) return;
  std::lock_guard lock(owed_mu_);
  // Compares the object, not just the document id: if owe_first_snapshot put in a newer snapshot
  // between the write and this call, the pointers differ and the newer one stays owed.
  for (const auto& [doc_id, owed] : written)
    if (auto it = owed_snapshots_.find(doc_id); it != owed_snapshots_.end() && it->second == owed)
      owed_snapshots_.erase(it);
}

StoreResult<void> DocsStore::save_snapshot(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                           CoveredOutbox covered) {
  // On an existing row only bytes and saved_at change; its cursor, epoch and cursor_verified stay
  // as they were.
  return save_with_seeding_mark(doc_id, covered, [&](Connection& c) {
    return run(c,
               "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES (?1, ?2, ?3) "
               "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at",
               [&](Query& q) { q.bind(1, doc_id).bind(2, bytes).bind(3, stamp_ms(clock_)); });
  });
}

StoreResult<void> DocsStore::save_snapshot_at(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                              std::int64_t cursor, std::int64_t epoch) {
  // No covered outbox is passed, so no batches are dropped. The new cursor counts as unverified
  // even if the old one was verified.
  return save_with_seeding_mark(doc_id, {}, [&](Connection& c) {
    return write_snapshot_with_cursor(c,
                                      "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5) "
                                      "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, "
                                      "saved_at = excluded.saved_at,cursor = excluded.cursor, "
                                      "epoch = excluded.epoch, cursor_verified = 0",
                                      doc_id, bytes, cursor, epoch, stamp_ms(clock_));
  });
}

StoreResult<void> DocsStore::save_snapshot_verified(std::string_view doc_id, std::span<const std::uint8_t> bytes,
                                                    std::int64_t cursor, std::int64_t epoch,
                                                    CoveredOutbox covered) {
  return save_with_seeding_mark(doc_id, covered, [&](Connection& c) {
    return write_snapshot_with_cursor(c,
                                      "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch, cursor_verified) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, 1) "
                                      "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, "
                                      "saved_at = excluded.saved_at,cursor = excluded.cursor, "
                                      "epoch = excluded.epoch, cursor_verified = 1",
                                      doc_id, bytes, cursor, epoch, stamp_ms(clock_));
  });
}

StoreResult<void> DocsStore::delete_doc(std::string_view doc_id) {
  // Forgotten before the rows go: were it left until after, an outbox insert in between could
  // write the snapshot of the deleted document back.
  forget_owed_snapshot(doc_id);
  return with_conn([&](Connection& c) {
    // Batches of this document still queued were just written by with_conn, so these deletes take
    // them too. All five tables change together or not at all.
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      for (const char* sql : {"DELETE FROM snapshots WHERE doc_id = ?1", "DELETE FROM chat_outbox WHERE doc_id = ?1",
                              "DELETE FROM chat_sync_jobs WHERE doc_id = ?1",
                              "DELETE FROM chat_outbox_initialized WHERE doc_id = ?1",
                              "DELETE FROM chat_outbox_set_aside WHERE doc_id = ?1"}) {
        if (auto r = run(c, sql, [&](Query& q) { q.bind(1, doc_id); }); !r) return r;
      }
      return {};
    });
  });
}

// ---- outbox ----

StoreResult<void> DocsStore::add_outbox_batch(std::string_view doc_id, std::string_view batch_id,
                                              std::span<const std::uint8_t> bytes) {
  const OutboxBatch batch{std::string(batch_id), {bytes.begin(), bytes.end()}};
  auto r = with_conn([&](Connection& c) { return insert_batches(c, doc_id, std::span(&batch, 1)); });
  // Noted after the connection is released: no call waits for the
  // connection while holding the set.
  if (!r) note_failed_outbox_doc(doc_id);
  return r;
}

StoreResult<void> DocsStore::insert_batches(Connection& c, std::string_view doc_id,
                                            std::span<const OutboxBatch> batches) {
  WrittenOwed written;
  auto r = in_transaction(c, clock_, [&]() -> StoreResult<void> {
    // The owed snapshot goes in before the batches and in the same transaction, so the outbox does
    // not hold changes to a document whose first snapshot is lost.
    if (auto owed = write_owed_snapshot(c, doc_id, written); !owed) return owed;
    for (const auto& batch : batches)
      if (auto r = insert_outbox(c, doc_id, batch.batch_id, batch.bytes); !r) return r;
    return {};
  });
  if (r) owed_written(written);
  return r;
}

StoreResult<void> DocsStore::add_outbox_batches(std::string_view doc_id, std::span<const OutboxBatch> batches) {
  return with_conn([&](Connection& c) { return insert_batches(c, doc_id, batches); });
}

StoreResult<void> DocsStore::add_outbox_batches_until(std::string_view doc_id, std::span<const OutboxBatch> batches,
                                                     Deadline until) {
  return with_conn_until(until, [&](Connection& c) { return insert_batches(c, doc_id, batches); });
}

std::uint64_t DocsStore::queue_outbox_batch(std::string_view doc_id, const OutboxBatch& batch,
                                            OutboxFailureHandler on_failure) {
  return queue_outbox_batch(doc_id, batch,
                            on_failure ? std::make_shared<const OutboxFailureHandler>(std::move(on_failure))
                                       : SharedFailureHandler{});
}

std::uint64_t DocsStore::queue_outbox_batch(std::string_view doc_id, const OutboxBatch& batch,
                                            SharedFailureHandler on_failure) {
  // A number means the batch is queued, not stored; a failure to store it comes later through
  // on_failure.
  if (auto seq = writer_->queue(doc_id, batch, on_failure)) return *seq;
  // The store is closing: the batch fails now, on this thread.
  note_failed_outbox_doc(doc_id);
  if (on_failure && *on_failure) (*on_failure)(batch, closed_error());
  return 0;
}

// With the connection lock held: writes everything queued, in one
// transaction when it can. When that transaction fails, each batch is tried
// on its own, so one bad batch does not take the others down with it.
void DocsStore::write_queued_locked() {
  auto batches = writer_->take();
  if (batches.empty()) return;
  const std::uint64_t last = batches.last_seq();
  std::vector<FailedBatch> failures;
  // Copies the id and bytes, since failures is handed on after batches is done with. The document
  // is noted before its handler can run.
  auto fail_batch = [&](const QueuedBatch& b, StoreError error) {
    note_failed_outbox_doc(b.doc_id);
    failures.push_back(FailedBatch{std::string(b.doc_id),
                                   OutboxBatch{std::string(b.batch_id), {b.bytes.begin(), b.bytes.end()}},
                                   *b.on_failure, std::move(error)});
  };
  if (!conn_) {
    batches.for_each([&](const QueuedBatch& b) { fail_batch(b, closed_error()); });
  } else {
    WrittenOwed written;
    auto all = in_transaction(*conn_, clock_, [&]() -> StoreResult<void> {
      // for_each does not stop early, so status does it: after the first error the remaining
      // batches are passed over and the transaction rolls back.
      StoreResult<void> status;
      batches.for_each([&](const QueuedBatch& b) {
        if (status) status = write_owed_snapshot(*conn_, b.doc_id, written);
        if (status) status = insert_outbox(*conn_, b.doc_id, b.batch_id, b.bytes);
      });
      return status;
    });
    if (all) owed_written(written);
    if (!all && is_held(all.error())) {
      // Another program holds the file: each batch alone would only wait
      // for it again, with the connection held all along.
      batches.for_each([&](const QueuedBatch& b) { fail_batch(b, all.error()); });
    } else if (!all) {
      // With batches A, B and C where only B is refused, the shared transaction is rolled back,
      // then A and C are stored alone in queue order and B ends in failures.
      batches.for_each([&](const QueuedBatch& b) {
        const OutboxBatch one{std::string(b.batch_id), {b.bytes.begin(), b.bytes.end()}};
        if (auto r = insert_batches(*conn_, b.doc_id, std::span(&one, 1)); !r) fail_batch(b, std::move(r.error()));
      });
    }
  }
  // Reported even when batches failed, so flush_outbox does not wait for them for good. The
  // handlers are called by the writer and not here, where the connection lock is still held.
  writer_->written(last, std::move(failures));
}

StoreResult<void> DocsStore::flush_outbox() {
  if (const auto until = LockWait::thread_deadline()) return flush_outbox_until(*until);
  // Read before the flush, so batches other threads queue later do not prolong the wait.
  const auto target = writer_->queued_seq();
  // Taking the connection writes whatever is still queued; then the writer
  // thread hands any failure among them to its handler.
  if (auto r = flush_queued(); !r) return r;
  writer_->wait_done(target);
  return {};
}

StoreResult<void> DocsStore::flush_outbox_until(Deadline until) {
  const auto target = writer_->queued_seq();
  if (auto r = with_conn_until(until, [](Connection&) -> StoreResult<void> { return {}; }); !r) return r;
  if (!writer_->wait_done_until(target, until)) return std::unexpected(held_store_error());
  return {};
}

rt::Awaitable<StoreResult<void>> DocsStore::outbox_flushed() {
  // flush_outbox blocks on locks and disk, so it runs apart from the coroutine. The bare pointer
  // to the store is captured: the store must outlive the wait.
  auto r = co_await rt::run_blocking([this] { return flush_outbox(); });
  if (!r) co_return std::unexpected(StoreError::sqlite(r.error().chain_text()));
  co_return std::move(*r);
}

std::uint64_t DocsStore::outbox_done_seq() const { return writer_->done_seq(); }

StoreResult<void> DocsStore::seed_outbox(std::string_view doc_id, std::span<const std::vector<std::uint8_t>> updates) {
  return with_conn([&](Connection& c) {
    // The mark and the rows go in together: a seeding that fails leaves no mark, so it can be
    // tried again.
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      auto mark = run(c, "INSERT OR IGNORE INTO chat_outbox_initialized(doc_id) VALUES (?1)",
                      [&](Query& q) { q.bind(1, doc_id); });
      if (!mark) return mark;
      // The insert doubles as the test: 1 means the mark is new, 0 that the document was seeded
      // before and must not get its updates twice. No statement may come between the insert and
      // this read.
      if (c.changes() != 1) return {};
      for (const auto& update : updates) {
        // The fresh id is a temporary, which is enough because bind has SQLite copy the text
        // (SQLITE_TRANSIENT).
        auto r = run(c, "INSERT INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)",
                     [&](Query& q) { q.bind(1, doc_id).bind(2, new_batch_id()).bind(3, update); });
        if (!r) return r;
      }
      return {};
    });
  });
}

StoreResult<bool> DocsStore::is_outbox_initialized(std::string_view doc_id) {
  return with_conn(
      [&](Connection& c) { return exists(c, "SELECT 1 FROM chat_outbox_initialized WHERE doc_id=?1", doc_id); });
}

StoreResult<std::vector<OutboxBatch>> DocsStore::load_outbox(std::string_view doc_id) {
  return with_conn([&](Connection& c) {
    return outbox_rows(c, "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 ORDER BY ordinal", doc_id);
  });
}

StoreResult<std::vector<OutboxBatch>> DocsStore::load_outbox_for_checkpoint(std::string_view doc_id) {
  return with_conn([&](Connection& c) {
    return outbox_rows(
        c, "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 AND needs_checkpoint=1 ORDER BY ordinal", doc_id);
  });
}

StoreResult<void> DocsStore::mark_needs_checkpoint(std::string_view doc_id, std::string_view batch_id) {
  return with_conn([&](Connection& c) {
    return run(c, "UPDATE chat_outbox SET needs_checkpoint=1 WHERE doc_id=?1 AND batch_id=?2",
               [&](Query& q) { q.bind(1, doc_id).bind(2, batch_id); });
  });
}

StoreResult<void> DocsStore::remove_outbox_batch(std::string_view doc_id, std::string_view batch_id) {
  return with_conn([&](Connection& c) {
    return run(c, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2",
               [&](Query& q) { q.bind(1, doc_id).bind(2, batch_id); });
  });
}

StoreResult<void> DocsStore::remove_outbox_batches(std::string_view doc_id, std::span<const std::string> batch_ids) {
  return with_conn([&](Connection& c) {
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      for (const auto& id : batch_ids) {
        auto removed = run(c, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2",
                           [&](Query& q) { q.bind(1, doc_id).bind(2, id); });
        if (!removed) return removed;
      }
      return {};
    });
  });
}

StoreResult<bool> DocsStore::has_outbox_blocking(std::string_view doc_id) {
  return with_conn([&](Connection& c) -> StoreResult<bool> {
    auto r = first_row(
        c, "SELECT EXISTS(SELECT 1 FROM chat_outbox WHERE doc_id=?1)", [&](Query& q) { q.bind(1, doc_id); },
        [](Query& q) { return q.int64(0) != 0; });
    if (!r) return failed(r);
    return r->value_or(false);
  });
}

StoreResult<void> DocsStore::set_aside_outbox_batch(std::string_view doc_id, std::string_view batch_id,
                                                    std::string_view reason) {
  return with_conn([&](Connection& c) {
    // Copy, removal and job share one transaction, so the batch is in one table or the other and
    // its bytes are not lost between. A batch not in the outbox copies and removes nothing, but
    // the job is still scheduled.
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      auto copy = run(c,
                      "INSERT OR REPLACE INTO chat_outbox_set_aside(batch_id,doc_id,bytes,reason,set_aside_at) "
                      "SELECT batch_id,doc_id,bytes,?3,?4 FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2",
                      [&](Query& q) { q.bind(1, doc_id).bind(2, batch_id).bind(3, reason).bind(4, stamp_ms(clock_)); });
      if (!copy) return copy;
      auto remove = run(c, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2",
                        [&](Query& q) { q.bind(1, doc_id).bind(2, batch_id); });
      if (!remove) return remove;
      // schedule_job_in and not schedule_job, which would begin a transaction inside this one;
      // SQLite refuses that.
      return schedule_job_in(c, doc_id, job_checkpoint);
    });
  });
}

StoreResult<std::vector<SetAsideBatch>> DocsStore::load_set_aside(std::string_view doc_id) {
  return with_conn([&](Connection& c) -> StoreResult<std::vector<SetAsideBatch>> {
    auto q = c.query(
        "SELECT batch_id,bytes,reason,set_aside_at FROM chat_outbox_set_aside WHERE doc_id=?1 "
        "ORDER BY set_aside_at, batch_id");
    if (!q) return failed(q);
    q->bind(1, doc_id);
    return all_rows(*q, [](Query& row) { return SetAsideBatch{row.text(0), row.blob(1), row.text(2), row.int64(3)}; });
  });
}

StoreResult<PendingCounts> DocsStore::pending_counts() {
  return with_conn([&](Connection& c) -> StoreResult<PendingCounts> {
    // Both counts come from one statement, so they describe the same moment; jobs of kind deliver
    // are left out. Queued batches count, as with_conn has written them by now.
    auto r = first_row(
        c, "SELECT (SELECT count(*) FROM chat_outbox), (SELECT count(*) FROM chat_sync_jobs WHERE kind != 'deliver')", [](Query&) {},
        [](Query& q) { return PendingCounts{q.int64(0), q.int64(1)}; });
    if (!r) return failed(r);
    return r->value_or(PendingCounts{});
  });
}

// ---- sync jobs ----

StoreResult<void> DocsStore::schedule_job(std::string_view doc_id, std::string_view kind) {
  return with_conn(
      [&](Connection& c) { return in_transaction(c, clock_, [&] { return schedule_job_in(c, doc_id, kind); }); });
}

StoreResult<std::optional<std::int64_t>> DocsStore::job_version(std::string_view doc_id, std::string_view kind) {
  return with_conn([&](Connection& c) {
    return first_row(
        c, "SELECT version FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2",
        [&](Query& q) { q.bind(1, doc_id).bind(2, kind); }, [](Query& q) { return q.int64(0); });
  });
}

StoreResult<void> DocsStore::finish_job(std::string_view doc_id, std::string_view kind, std::int64_t version) {
  return with_conn([&](Connection& c) {
    // Deletes only the version that was worked on. If a job read at version 8 is scheduled again
    // as 9 meanwhile, finishing 8 matches nothing, reports success and leaves the job for another
    // run.
    return run(c, "DELETE FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2 AND version=?3",
               [&](Query& q) { q.bind(1, doc_id).bind(2, kind).bind(3, version); });
  });
}

StoreResult<std::vector<std::string>> DocsStore::sync_job_page_blocking(std::string_view kind, std::string_view after,
                                                                        std::int64_t limit) {
  return with_conn([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    // Pages by id and not by offset: with ids a, b, c and a limit of 2, the page after b starts at
    // c even if a has been removed meanwhile.
    auto q = c.query("SELECT doc_id FROM chat_sync_jobs WHERE kind=?1 AND doc_id>?2 ORDER BY doc_id LIMIT ?3");
    if (!q) return failed(q);
    q->bind(1, kind).bind(2, after).bind(3, page_limit(limit));
    return id_rows(*q);
  });
}

StoreResult<std::optional<ReconcileJob>> DocsStore::read_reconcile_job() {
  return with_conn([&](Connection& c) {
    return first_row(
        c, "SELECT version, cursor FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2",
        [&](Query& q) { q.bind(1, all_docs).bind(2, job_reconcile); },
        [](Query& q) { return ReconcileJob{q.int64(0), q.text(1)}; });
  });
}

StoreResult<void> DocsStore::reconcile_step(std::int64_t version, std::span<const std::string> chat_ids) {
  return with_conn([&](Connection& c) {
    // One step of the pass: checks the job, marks a page of chats to wake and moves the cursor,
    // all in one transaction. A crash then either repeats the page or continues after it, and
    // skips none.
    return in_transaction(c, clock_, [&]() -> StoreResult<void> {
      auto current = first_row(
          c, "SELECT version FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2",
          [&](Query& q) { q.bind(1, all_docs).bind(2, job_reconcile); }, [](Query& q) { return q.int64(0); });
      if (!current) return failed(current);
      // An empty optional is unequal to every number, so one test covers a deleted job and a newer
      // version.
      if (*current != version) return {};  // rescheduled meanwhile (or gone): the next pass starts over
      if (chat_ids.empty()) {
        return run(c, "DELETE FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2 AND version=?3",
                   [&](Query& q) { q.bind(1, all_docs).bind(2, job_reconcile).bind(3, version); });
      }
      // Raised once for the page: with the clock at 12, every chat in it gets version 13. The
      // reconcile job keeps its own version, so the next step still matches.
      if (auto r = c.exec("UPDATE sync_job_clock SET value=value+1 WHERE id=1"); !r) return r;
      for (const auto& id : chat_ids) {
        // Unlike schedule_job_in, a job already there keeps its cursor and only gets the newer
        // version.
        auto r = run(c,
                     "INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,?2,value FROM sync_job_clock "
                     "WHERE id=1 ON CONFLICT(doc_id,kind) DO UPDATE SET version=excluded.version",
                     [&](Query& q) { q.bind(1, id).bind(2, job_wake); });
        if (!r) return r;
      }
      // The last id becomes the cursor, so chat_ids must come in the order the pass reads them.
      return run(c, "UPDATE chat_sync_jobs SET cursor=?3 WHERE doc_id=?1 AND kind=?2",
                 [&](Query& q) { q.bind(1, all_docs).bind(2, job_reconcile).bind(3, chat_ids.back()); });
    });
  });
}

StoreResult<std::vector<std::string>> DocsStore::durable_work_page(std::string_view after, std::int64_t limit) {
  return with_conn([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    // UNION drops duplicates, so a document with three batches and a wake job is listed once. The
    // bind order differs from sync_job_page_blocking: here the kind is ?3.
    auto q = c.query(
        "SELECT doc_id FROM (SELECT doc_id FROM chat_outbox UNION SELECT doc_id FROM chat_sync_jobs WHERE kind=?3) "
        "WHERE doc_id>?1 ORDER BY doc_id LIMIT ?2");
    if (!q) return failed(q);
    q->bind(1, after).bind(2, page_limit(limit)).bind(3, job_wake);
    return id_rows(*q);
  });
}

// ---- maintenance ----

void DocsStore::checkpoint_wal(std::string_view reason) {
  (void)with_conn([&](Connection& c) -> StoreResult<void> {
    // Declared outside the if so the pause lasts until the checkpoint is over; without a
    // checkpointer it stays an empty lock. The connection is taken first and the pause second, and
    // reclaim keeps the same order.
    std::unique_lock<std::mutex> paused;
    if (checkpointer_) paused = checkpointer_->pause();
    checkpoint_wal_of(c, reason);
    return {};
  });
}

void DocsStore::reclaim() {
  (void)with_conn([&](Connection& c) -> StoreResult<void> {
    // As in checkpoint_wal, the pause must outlast the work. If the connection cannot be had,
    // neither method runs its work or tells the caller.
    std::unique_lock<std::mutex> paused;
    if (checkpointer_) paused = checkpointer_->pause();
    reclaim_of(c);
    return {};
  });
}

}  // namespace tessarin::sync
