#include "sync/store/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/fs/private_folder.hpp"
#include "base/fs/store_files.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::sync {

Query::~Query() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Query& Query::bind(int index, std::span<const std::uint8_t> blob) {
  // An empty span may have no data pointer; SQLite reads a null pointer as
  // NULL, which a BLOB NOT NULL column refuses.
  static constexpr std::uint8_t empty_slot = 0;
  const void* data = blob.empty() ? &empty_slot : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Query& Query::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

StoreResult<bool> Query::step() {
  if (bind_rc_ != 0) return std::unexpected(conn_->error(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->error(rc));
}

StoreResult<void> Query::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Query::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Query::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string Query::blob_text(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::vector<std::uint8_t> Query::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<std::uint8_t>();
}

namespace {

// The database each open connection has noted for the process's readers
// (base/fs/store_files.hpp), until the connection is closed.
struct Notes {
  std::mutex lock;
  std::unordered_map<const Connection*, fs::NotedStore> by_connection;
};

Notes& notes() {
  static Notes* n = new Notes;  // connections may close while the process ends
  return *n;
}

// SQLite opens the files beside a database with no link followed, but as
// they are if they are a fifo or a device.
std::optional<Error> odd_file_beside(const std::filesystem::path& file) {
  for (const char* suffix : fs::beside_database) {
    struct stat st {};
    const auto name = file.native() + suffix;
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return Error(name + ": " + Error::os(ELOOP).message());
    if (!S_ISREG(st.st_mode)) return Error(name + ": not a regular file");
  }
  return std::nullopt;
}

}  // namespace

StoreResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file) {
  // The database made 0600 first: SQLite gives its journal, WAL and
  // shared-memory files the database's mode. The preparation never opens a
  // file that is there, so a connection of this process to the same file
  // keeps its locks (see private_folder.hpp). Names SQLite reads as no file
  // (":memory:", "", URIs) are left to it. Anything at the name but a plain
  // file (a link, a fifo) is refused before SQLite opens anything, since it
  // would follow a link and make the file it leads to; only a name that is
  // not there at all (a missing folder, say) leaves SQLite's own failure to
  // be told. A database that opens but could not be made private is closed
  // again.
  const auto& name = file.native();
  const bool plain = !name.empty() && !name.starts_with(':') && !name.starts_with("file:");
  std::optional<Error> not_private;
  std::filesystem::path opened_name = file;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (plain) {
    if (auto prepared = fs::prepare_private_file(file); !prepared) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0) return std::unexpected(StoreError::io(file.string() + ": " + prepared.error().message()));
      not_private = std::move(prepared.error());
    }
    if (auto odd = odd_file_beside(file)) return std::unexpected(StoreError::io(odd->message()));
    // SQLite resolves every link in the name to find the files beside the
    // database; told not to follow, it refuses a name holding any. The
    // folders on the way (a linked home, say) are resolved here, so only
    // the database's own name, a link put there since the look above, is
    // refused.
    std::error_code ec;
    auto folder = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", ec);
    if (!ec) {
      opened_name = folder / file.filename();
      flags |= SQLITE_OPEN_NOFOLLOW;
    }
  }
  sqlite3* db = nullptr;
  // The store serialises every use behind its own lock.
  int rc = sqlite3_open_v2(opened_name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e = db ? StoreError::sqlite(sqlite3_errmsg(db), sqlite3_extended_errcode(db))
                      : StoreError::sqlite(sqlite3_errstr(rc), rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  if (not_private) {
    sqlite3_close_v2(db);
    return std::unexpected(StoreError::io(file.string() + ": " + not_private->message()));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db, true));
  if (plain) {
    auto noted = fs::note_store(opened_name);
    if (!noted) return std::unexpected(StoreError::io(file.string() + ": " + noted.error().message()));
    std::lock_guard hold(notes().lock);
    notes().by_connection.insert_or_assign(conn.get(), std::move(*noted));
  }
  return conn;
}

std::unique_ptr<Connection> Connection::borrow(sqlite3* db) {
  return std::unique_ptr<Connection>(new Connection(db, false));
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (!owned_) return;
  sqlite3_close_v2(db_);
  // Only once the database is closed is it no longer the store's.
  std::lock_guard hold(notes().lock);
  notes().by_connection.erase(this);
}

StoreResult<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StoreError e = StoreError::sqlite(message ? message : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

StoreResult<Query> Connection::query(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(*this, it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

StoreResult<void> Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreError Connection::error(int rc) const {
  // The connection's message belongs to its last failure; a bind error has
  // only its code.
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) == (rc & 0xff) && code != SQLITE_OK) return StoreError::sqlite(sqlite3_errmsg(db_), code);
  return StoreError::sqlite(sqlite3_errstr(rc), rc);
}

StoreResult<Transaction> Transaction::begin(Connection& conn, const rt::Clock& clock) {
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn, clock);
}

Transaction::~Transaction() {
  if (conn_ && sqlite3_get_autocommit(conn_->raw()) == 0) (void)conn_->exec("ROLLBACK");
}

LatencyHistogram& Transaction::commit_times() noexcept {
  static LatencyHistogram times;
  return times;
}

StoreResult<void> Transaction::commit() {
  auto* conn = std::exchange(conn_, nullptr);
  const auto start = clock_->now();
  auto r = conn->exec("COMMIT");
  commit_times().record(clock_->now() - start);
  if (!r && sqlite3_get_autocommit(conn->raw()) == 0) (void)conn->exec("ROLLBACK");
  return r;
}

}  // namespace tessarin::sync
