/*
 * Keeps automation runs and their trigger events in SQLite through one connection guarded by
 * mutex_. A run is written as a JSON record, with its status, chat and creation time copied into
 * columns; queries filter and sort on the columns, while the returned run is parsed from the
 * record. The events table lets record_event recognise a repeated event, and its run_id and at tie
 * events to runs so that cut_evaluations can find those whose run was never stored. Open comes
 * first, as it creates the schema the other calls rely on.
 */
#include "engine/automations/run_store.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "sync/store/connection.hpp"

namespace tessarin::engine::automations {
namespace {

constexpr std::string_view log_target = "tessarin_engine::automations";
// 90 × 86,400,000 ms, which does not fit in 32 bits.
constexpr std::int64_t retention_ms = 7'776'000'000;  // 90 days
// The newest 500 are counted over all of an automation's runs, open ones included.
constexpr std::int64_t kept_per_automation = 500;

// Runs on every open, and IF NOT EXISTS makes that harmless for existing data. It also means that
// a column added here does not reach a table that already exists. The primary key of events is
// what turns a repeated event into an ignored insert.
constexpr const char* schema = R"(PRAGMA journal_mode=WAL;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  chat_id TEXT,
  record TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS runs_by_automation ON runs (automation_id, created_at);
CREATE INDEX IF NOT EXISTS runs_by_status ON runs (status);
CREATE INDEX IF NOT EXISTS runs_by_chat ON runs (chat_id);
CREATE TABLE IF NOT EXISTS events (
  automation_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  run_id TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (automation_id, event_id)
);)";

Error store_error(const sync::StoreError& e) { return Error(ErrorKind::Sqlite, "automation runs: " + e.detail); }

// Turns a store result into the engine's Result, with the error text prefixed by store_error. The
// void case needs its own branch because there is no value to move out.
template <class T>
Result<T> checked(sync::StoreResult<T>&& r) {
  if (!r) return fail(store_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

void bind_chat(sync::Query& q, int index, const std::optional<std::string>& chat) {
  if (chat) q.bind(index, std::string_view(*chat));
  // Left unbound, a parameter is NULL.
}

}  // namespace

// Times written or compared here go through this one conversion; cut_evaluations depends on it,
// since it matches an event's at with a run's created_at by equality.
std::int64_t run_store_ms(Timestamp t) { return to_ms(t); }

RunStore::RunStore(std::unique_ptr<sync::Connection> db) : db_(std::move(db)) {}
// Defined here and not in the header, which only forward-declares Connection: the unique_ptr needs
// the complete type to destroy it.
RunStore::~RunStore() = default;

Result<std::unique_ptr<RunStore>> RunStore::open(const std::filesystem::path& file) {
  auto db = sync::Connection::open(file);
  if (!db) return fail(store_error(db.error()));
  // Set before the schema runs, so that creating the tables already waits for a lock held by
  // another connection.
  if (auto t = (*db)->set_busy_timeout(5000); !t) return fail(store_error(t.error()));
  if (auto s = (*db)->exec(schema); !s) return fail(store_error(s.error()));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<RunStore>(new RunStore(std::move(*db)));
}

Result<void> RunStore::insert_run(const AutomationRun& run, const RunPayload& payload) {
  // The JSON is built before the lock is taken, to keep the hold down to the database work.
  const std::string record = run_to_json(run);
  const std::string payload_text = payload_to_json(payload);
  std::lock_guard lock(mutex_);
  // A plain INSERT: an id that is already stored violates the primary key and comes back as an
  // error, not as an overwrite.
  auto q = db_->query(
      "INSERT INTO runs (id, automation_id, created_at, status, chat_id, record, payload)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, std::string_view(run.id))
      .bind(2, std::string_view(run.automation_id))
      .bind(3, run_store_ms(run.created_at.at))
      .bind(4, run_status_word(run.status));
  bind_chat(*q, 5, run.chat_id);
  q->bind(6, std::string_view(record)).bind(7, std::string_view(payload_text));
  return checked(q->run());
}

Result<void> RunStore::update_run(const AutomationRun& run) {
  const std::string record = run_to_json(run);
  std::lock_guard lock(mutex_);
  // Status, chat and record change in one statement, so the columns the queries use cannot drift
  // from the JSON. created_at and automation_id are left alone, so ordering and pruning follow the
  // values given at insert.
  auto q = db_->query("UPDATE runs SET status = ?2, chat_id = ?3, record = ?4 WHERE id = ?1");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, std::string_view(run.id)).bind(2, run_status_word(run.status));
  bind_chat(*q, 3, run.chat_id);
  q->bind(4, std::string_view(record));
  return checked(q->run());
}

Result<bool> RunStore::update_run_if(const AutomationRun& run, RunStatus expected) {
  const std::string record = run_to_json(run);
  std::lock_guard lock(mutex_);
  // The check and the write are one statement, so nobody can change the status in between. If the
  // caller expects running but the row has already moved on, no row matches and the result is
  // false; an unknown id gives false too.
  auto q = db_->query("UPDATE runs SET status = ?2, chat_id = ?3, record = ?4 WHERE id = ?1 AND status = ?5");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, std::string_view(run.id)).bind(2, run_status_word(run.status));
  bind_chat(*q, 3, run.chat_id);
  q->bind(4, std::string_view(record)).bind(5, run_status_word(expected));
  if (auto done = checked(q->run()); !done) return fail(std::move(done.error()));
  // changes() reports on the connection's latest statement, so it has to be read before the lock
  // is released.
  return db_->changes() > 0;
}

Result<void> RunStore::update_payload(std::string_view run_id, const RunPayload& payload) {
  const std::string text = payload_to_json(payload);
  std::lock_guard lock(mutex_);
  // Leaves the record and status untouched, so a caller that changed both the run and its payload
  // needs update_run as well.
  auto q = db_->query("UPDATE runs SET payload = ?2 WHERE id = ?1");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, run_id).bind(2, std::string_view(text));
  return checked(q->run());
}

Result<std::optional<std::pair<AutomationRun, RunPayload>>> RunStore::load_run(std::string_view run_id) {
  std::string record;
  std::string payload;
  {
    // The lock covers only the read. Both texts are copied into strings inside this block and
    // parsed after it.
    std::lock_guard lock(mutex_);
    auto q = db_->query("SELECT record, payload FROM runs WHERE id = ?1");
    if (!q) return fail(store_error(q.error()));
    q->bind(1, run_id);
    auto row = q->step();
    if (!row) return fail(store_error(row.error()));
    // A missing row is a success with an empty optional, so callers test the result first and the
    // optional second.
    if (!*row) return std::optional<std::pair<AutomationRun, RunPayload>>{};
    record = q->text(0);
    payload = q->text(1);
  }
  auto run = run_from_json(record);
  if (!run) return fail(Error("deserialize: " + run.error().message()));
  auto data = payload_from_json(payload);
  if (!data) return fail(Error("deserialize: " + data.error().message()));
  return std::optional<std::pair<AutomationRun, RunPayload>>{std::pair{std::move(*run), std::move(*data)}};
}

// Shared by the list queries. It expects the record as the first column, collects all rows under
// the lock and parses them after releasing it.
Result<std::vector<AutomationRun>> RunStore::select_runs(const char* sql,
                                                         const std::function<void(sync::Query&)>& bind) {
  std::vector<std::string> records;
  {
    std::lock_guard lock(mutex_);
    auto q = db_->query(sql);
    if (!q) return fail(store_error(q.error()));
    bind(*q);
    while (true) {
      auto row = q->step();
      if (!row) return fail(store_error(row.error()));
      if (!*row) break;
      records.push_back(q->text(0));
    }
  }
  std::vector<AutomationRun> runs;
  runs.reserve(records.size());
  for (const std::string& record : records) {
    auto run = run_from_json(record);
    // One unreadable record is logged and left out instead of failing the whole list. The LIMIT
    // was applied in SQL before this, so a list can be shorter than its limit although more runs
    // exist. load_run, in contrast, returns an error for such a row.
    if (!run) {
      LOG_WARN(log_target, "unreadable automation run record", {"error", run.error().message()});
      continue;
    }
    runs.push_back(std::move(*run));
  }
  return runs;
}

Result<std::vector<AutomationRun>> RunStore::runs_since(Timestamp since, std::int64_t limit) {
  return select_runs("SELECT record FROM runs WHERE created_at >= ?1 ORDER BY created_at DESC LIMIT ?2",
                     [&](sync::Query& q) { q.bind(1, run_store_ms(since)).bind(2, limit); });
}

Result<std::vector<AutomationRun>> RunStore::latest_runs(std::string_view automation_id, std::int64_t limit) {
  return select_runs("SELECT record FROM runs WHERE automation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                     [&](sync::Query& q) { q.bind(1, automation_id).bind(2, limit); });
}

Result<std::vector<AutomationRun>> RunStore::runs_with_statuses(std::span<const RunStatus> statuses) {
  std::vector<AutomationRun> all;
  // Each status is its own query under its own hold of the lock, so the list is not a single
  // snapshot; start_queued_runs loads a queued run again before acting on it. A status given twice
  // would list its runs twice.
  for (RunStatus status : statuses) {
    auto runs = select_runs("SELECT record FROM runs WHERE status = ?1 ORDER BY created_at ASC",
                            [&](sync::Query& q) { q.bind(1, run_status_word(status)); });
    if (!runs) return runs;
    all.insert(all.end(), std::make_move_iterator(runs->begin()), std::make_move_iterator(runs->end()));
  }
  // Each part is sorted only within its status. Queued runs from 100 and 300 and a running one
  // from 200 arrive as 100, 300, 200 and leave as 100, 200, 300.
  std::stable_sort(all.begin(), all.end(),
                   [](const AutomationRun& a, const AutomationRun& b) { return a.created_at < b.created_at; });
  return all;
}

Result<std::vector<AutomationRun>> RunStore::chat_runs(std::string_view chat_id, std::int64_t limit) {
  return select_runs("SELECT record FROM runs WHERE chat_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                     [&](sync::Query& q) { q.bind(1, chat_id).bind(2, limit); });
}

Result<std::int64_t> RunStore::count_runs_since(std::string_view automation_id, Timestamp since) {
  std::lock_guard lock(mutex_);
  // The literal 'skipped' has to stay the word that run_status_word stores for that status.
  auto q = db_->query(
      "SELECT COUNT(*) FROM runs WHERE automation_id = ?1 AND created_at >= ?2 AND status != 'skipped'");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, automation_id).bind(2, run_store_ms(since));
  auto row = q->step();
  if (!row) return fail(store_error(row.error()));
  return *row ? q->int64(0) : 0;
}

Result<bool> RunStore::record_event(std::string_view automation_id, std::string_view event_id,
                                    std::optional<std::string_view> run_id, Timestamp at) {
  std::lock_guard lock(mutex_);
  // The insert itself is the test for a repeat, which leaves no gap between looking and recording.
  // The first call changes one row and returns true; a second with the same two ids changes none,
  // returns false and keeps the first run_id and time.
  auto q = db_->query("INSERT OR IGNORE INTO events (automation_id, event_id, run_id, at) VALUES (?1, ?2, ?3, ?4)");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, automation_id).bind(2, event_id);
  // Without a run id the column stays NULL, and cut_evaluations passes over the event.
  if (run_id) q->bind(3, *run_id);
  q->bind(4, run_store_ms(at));
  if (auto r = q->run(); !r) return fail(store_error(r.error()));
  return db_->changes() > 0;
}

Result<bool> RunStore::event_seen(std::string_view automation_id, std::string_view event_id) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT 1 FROM events WHERE automation_id = ?1 AND event_id = ?2");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, automation_id).bind(2, event_id);
  // step tells whether a row was found, which is the answer itself.
  return checked(q->step());
}

Result<std::vector<RunStore::CutEvaluation>> RunStore::cut_evaluations() {
  std::lock_guard lock(mutex_);
  // The first NOT EXISTS asks whether the recorded run is there, the second whether the automation
  // made any run at that very millisecond. Say e1 and e2 were recorded for run R at 1000: they are
  // reported only if R is not stored and no run of the automation has created_at 1000. The rowid
  // keeps events of the same time in insertion order.
  auto q = db_->query(
      "SELECT e.automation_id, e.run_id, e.event_id, e.at FROM events e WHERE e.run_id IS NOT NULL"
      " AND NOT EXISTS (SELECT 1 FROM runs r WHERE r.id = e.run_id)"
      " AND NOT EXISTS (SELECT 1 FROM runs r WHERE r.automation_id = e.automation_id AND r.created_at = e.at)"
      " ORDER BY e.at, e.rowid");
  if (!q) return fail(store_error(q.error()));
  std::vector<CutEvaluation> out;
  for (;;) {
    auto row = checked(q->step());
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    std::string automation_id = q->text(0);
    std::string run_id = q->text(1);
    // Rows of one run id need not be adjacent, so the whole list is searched. Both ids are
    // compared because a run id is grouped per automation.
    auto same = std::find_if(out.begin(), out.end(), [&](const CutEvaluation& c) {
      return c.run_id == run_id && c.automation_id == automation_id;
    });
    if (same == out.end()) {
      // The first row seen gives the entry its time, which is the earliest one because the rows
      // are sorted by at.
      out.push_back({.automation_id = std::move(automation_id),
                     .run_id = std::move(run_id),
                     .at = Timestamp{std::chrono::milliseconds{q->int64(3)}}});
      // push_back may have moved the elements, so the iterator is taken anew.
      same = out.end() - 1;
    }
    same->event_ids.push_back(q->text(2));
  }
  return out;
}

Result<void> RunStore::retime_events(std::string_view automation_id, std::string_view run_id, Timestamp at) {
  std::lock_guard lock(mutex_);
  // The new time matters to cut_evaluations: once a run of the automation exists with created_at
  // equal to at, these events are no longer reported, even if that run has another id. Their 90
  // days also count from the new time.
  auto q = db_->query("UPDATE events SET at = ?3 WHERE automation_id = ?1 AND run_id = ?2");
  if (!q) return fail(store_error(q.error()));
  q->bind(1, automation_id).bind(2, run_id).bind(3, run_store_ms(at));
  return checked(q->run());
}

Result<void> RunStore::prune_runs(std::string_view automation_id, Timestamp now) {
  const std::int64_t cutoff = run_store_ms(now) - retention_ms;
  std::lock_guard lock(mutex_);
  // Open runs are never deleted, though they do use up places among the 500. With 503 recent runs
  // the three oldest fall outside; if one of those is still queued, only the other two go. The
  // status words must match those of run_status_word.
  auto runs = db_->query(
      "DELETE FROM runs WHERE automation_id = ?1 AND status NOT IN ('queued', 'running', 'awaitingInput')\n"
      "               AND (created_at < ?2 OR id NOT IN (\n"
      "                 SELECT id FROM runs WHERE automation_id = ?1 ORDER BY created_at DESC LIMIT ?3))");
  if (!runs) return fail(store_error(runs.error()));
  runs->bind(1, automation_id).bind(2, cutoff).bind(3, kept_per_automation);
  if (auto r = runs->run(); !r) return fail(store_error(r.error()));
  // Events go by age alone, with no limit on their number, because record_event would take a
  // deleted event for a new one.
  auto events = db_->query("DELETE FROM events WHERE automation_id = ?1 AND at < ?2");
  if (!events) return fail(store_error(events.error()));
  events->bind(1, automation_id).bind(2, cutoff);
  return checked(events->run());
}

Result<void> RunStore::delete_automation(std::string_view automation_id) {
  std::lock_guard lock(mutex_);
  // Stops at the first failure. Calling it again is harmless, as deleting rows that are already
  // gone succeeds.
  for (const char* sql : {"DELETE FROM runs WHERE automation_id = ?1", "DELETE FROM events WHERE automation_id = ?1"}) {
    auto q = db_->query(sql);
    if (!q) return fail(store_error(q.error()));
    q->bind(1, automation_id);
    if (auto r = q->run(); !r) return fail(store_error(r.error()));
  }
  return {};
}

}  // namespace tessarin::engine::automations
