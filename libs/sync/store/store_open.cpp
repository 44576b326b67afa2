// Opening docs.sqlite3: the refusal checks, the pragmas, the migrations and
// the log checkpoint.
#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "base/fs/private_folder.hpp"
#include "base/log/log.hpp"
#include "sync/store/connection.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/maintenance.hpp"
#include "sync/store/stamp.hpp"
#include "sync/store/schema.hpp"
#include "sync/store/wal_checkpointer.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view log_target = "tessarin_sync::store";
constexpr int open_checkpoint_busy_ms = 250;

// A refusal keeps SQLite's code and says the file was not touched.
StoreError refused(const std::filesystem::path& file, std::string_view why, int code) {
  return StoreError::sqlite(fmt::format("{} {}; the file was left as it is", file.string(), why), code);
}
StoreError refused(const std::filesystem::path& file, std::string_view why, const StoreError& cause) {
  return refused(file, fmt::format("{} ({})", why, cause.detail), cause.sqlite_code);
}

StoreResult<std::optional<std::int64_t>> recorded_version(Connection& conn) {
  auto has = conn.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
  if (!has) return std::unexpected(std::move(has.error()));
  auto row = has->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  auto q = conn.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!q) return std::unexpected(std::move(q.error()));
  auto r = q->step();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::int64_t>(*r ? q->int64(0) : 0);
}

// Reads the file before anything writes to it: a file SQLite cannot read or
// a damaged one is refused as it is.
StoreResult<void> check_openable(Connection& conn, const std::filesystem::path& file) {
  constexpr std::string_view unreadable = "cannot be read as a database";
  {
    auto probe = conn.query("SELECT count(*) FROM sqlite_master");
    if (!probe) return std::unexpected(refused(file, unreadable, probe.error()));
    if (auto r = probe->step(); !r) return std::unexpected(refused(file, unreadable, r.error()));
  }
  auto check = conn.query("PRAGMA quick_check(1)");
  if (!check) return std::unexpected(refused(file, "is damaged", check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(refused(file, "is damaged", row.error()));
  if (*row && check->text(0) != "ok")
    return std::unexpected(refused(file, "is damaged (" + check->text(0) + ")", SQLITE_CORRUPT));

  if (auto version = recorded_version(conn); !version)
    return std::unexpected(refused(file, unreadable, version.error()));
  return {};
}

StoreResult<void> migrate_connection(Connection& conn, const rt::Clock& clock) {
  auto current = recorded_version(conn);
  if (!current) return std::unexpected(std::move(current.error()));
  // A newer engine's file (this one was rolled back to after an update) is
  // used as it is and nothing is migrated down: every statement here names
  // the columns it writes, so columns a newer engine added keep their values
  // or take their defaults.
  if (*current && **current > schema::newest_version()) {
    LOG_WARN(log_target, "docs store: written by a newer engine; opened without migrating",
             {"version", **current}, {"known", schema::newest_version()});
    return {};
  }
  if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                         "applied_at INTEGER NOT NULL) STRICT");
      !r)
    return r;
  const std::int64_t version = current->value_or(0);
  for (const auto& m : schema::migrations()) {
    if (m.version <= version) continue;
    auto applied = in_transaction(conn, clock, [&]() -> StoreResult<void> {
      if (auto r = conn.exec(m.script); !r) return r;
      auto q = conn.query("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)");
      if (!q) return std::unexpected(std::move(q.error()));
      return q->bind(1, m.version).bind(2, stamp_ms(clock)).run();
    });
    if (!applied) return applied;
  }
  return {};
}

StoreResult<void> set_pragmas(Connection& conn, SyncLevel level) {
  auto mode = conn.query("PRAGMA journal_mode=WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto row = mode->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && mode->text(0) != "wal")
    LOG_WARN(log_target, "docs store: write-ahead log unavailable; using the rollback journal",
             {"journal_mode", mode->text(0)});
  if (auto r = conn.exec(level == SyncLevel::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !r)
    return r;
  // The store mostly appends outbox rows and rewrites whole snapshots; a
  // small page cache serves that as fast as the default 2 MiB one.
  if (auto r = conn.exec("PRAGMA cache_size=-512"); !r) return r;
  return conn.exec("PRAGMA journal_size_limit=67108864");
}

}  // namespace

StoreResult<void> DocsStore::migrate(sqlite3* db, const rt::Clock& clock) {
  auto conn = Connection::borrow(db);
  return migrate_connection(*conn, clock);
}

StoreResult<std::shared_ptr<DocsStore>> DocsStore::open(const std::filesystem::path& folder, DocsStoreOptions options) {
  if (auto made = fs::create_private_folders(folder); !made)
    return std::unexpected(StoreError::io(fmt::format("{}: {}", folder.string(), made.error().code().message())));
  return open_file(folder / file_name, options);
}

namespace {

// The store's connection after the opening sequence, and the checkpointing
// connection set up as it is (or why there is none).
struct OpenedFile {
  std::unique_ptr<Connection> conn;
  StoreResult<std::unique_ptr<Connection>> own;
};

StoreResult<OpenedFile> open_connections(const std::filesystem::path& file, SyncLevel level,
                                         const rt::Clock& clock) {
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Connection& c = **conn;
  if (auto r = c.set_busy_timeout(DocsStore::busy_timeout_ms); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_openable(c, file); !r) return std::unexpected(std::move(r.error()));
  if (auto r = set_pragmas(c, level); !r) return std::unexpected(std::move(r.error()));
  if (auto r = migrate_connection(c, clock); !r) return std::unexpected(std::move(r.error()));
  if (auto r = c.set_busy_timeout(open_checkpoint_busy_ms); !r) return std::unexpected(std::move(r.error()));
  checkpoint_wal_of(c, "open");
  if (auto r = c.set_busy_timeout(DocsStore::busy_timeout_ms); !r) return std::unexpected(std::move(r.error()));
  auto own = Connection::open(file);
  if (own) {
    if (auto configured = set_pragmas(**own, level); !configured) own = std::unexpected(std::move(configured.error()));
  }
  return OpenedFile{std::move(*conn), std::move(own)};
}

}  // namespace

void DocsStore::start_checkpointer_locked(StoreResult<std::unique_ptr<Connection>> own) {
  if (!own) {
    LOG_WARN(log_target, "docs store: no background WAL checkpoints; commits checkpoint the log themselves",
             {"error", own.error().text()});
    return;
  }
  checkpointer_ = WalCheckpointer::start(std::move(*own), conn_->raw());
}

StoreResult<std::shared_ptr<DocsStore>> DocsStore::open_file(const std::filesystem::path& file,
                                                             DocsStoreOptions options) {
  auto opened = open_connections(file, options.sync_level, options.clock);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<DocsStore> store(new DocsStore(file, std::move(opened->conn), options.clock, options.sync_level));
  store->start_checkpointer_locked(std::move(opened->own));
  return store;
}

StoreResult<void> DocsStore::move_to(const std::filesystem::path& folder) {
  const auto file = folder / file_name;
  if (file == path()) return {};
  if (auto made = fs::create_private_folders(folder); !made)
    return std::unexpected(StoreError::io(fmt::format("{}: {}", folder.string(), made.error().code().message())));
  // Opened before the lock: the file left stays in use meanwhile.
  auto opened = open_connections(file, sync_level_, clock_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::lock_guard lock(conn_mu_);
  if (!conn_) return std::unexpected(StoreError::sqlite("store is closed"));
  // Everything queued so far belongs to the file left.
  write_queued_locked();
  if (checkpointer_) checkpointer_->detach();
  checkpointer_.reset();
  const auto left = path();
  conn_ = std::move(opened->conn);
  lock_wait_.install(conn_->raw());
  start_checkpointer_locked(std::move(opened->own));
  {
    std::lock_guard named(path_mu_);
    path_ = file;
  }
  LOG_INFO(log_target, "docs store: moved to another file", {"file", file.string()}, {"left", left.string()});
  return {};
}

}  // namespace tessarin::sync
