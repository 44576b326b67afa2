#pragma once
// A thin owner of one SQLite connection for the docs store: prepared
// statements cached by their SQL text, typed binds and reads, and
// transactions that roll back unless committed. Every failure is a
// StoreError of the Sqlite kind carrying SQLite's own message.
//
// Not thread-safe: the store holds its connection lock around every use.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/time/latency_histogram.hpp"
#include "sync/store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessarin::sync {

class Connection;

// One use of a cached statement: binds, steps and reads; resets the
// statement (and its binds) when it goes away, so no read stays open.
class Query {
public:
  Query(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Query(Query&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Parameters are numbered from 1, as in "?1".
  Query& bind(int index, std::string_view text);
  Query& bind(int index, std::span<const std::uint8_t> blob);
  Query& bind(int index, std::int64_t value);

  // Runs to the next row: true on a row, false when done.
  StoreResult<bool> step();
  // Runs a statement that returns no rows.
  StoreResult<void> run();

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::vector<std::uint8_t> blob(int column) const;
  // A blob's bytes in a string: for stored JSON texts, read without a copy
  // between.
  std::string blob_text(int column) const;

private:
  Connection* conn_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = 0;  // the first failed bind, reported by step()
};

class Connection {
public:
  // Opens (creating when missing) the database file.
  static StoreResult<std::unique_ptr<Connection>> open(const std::filesystem::path& file);
  // Uses a connection someone else owns and closes.
  static std::unique_ptr<Connection> borrow(sqlite3* db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const noexcept { return db_; }

  // Runs one or more statements that return no rows.
  StoreResult<void> exec(const char* sql);
  // A statement prepared once and kept for the connection's life.
  StoreResult<Query> query(const char* sql);
  // Rows changed by the last statement.
  std::int64_t changes() const;
  StoreResult<void> set_busy_timeout(int ms);

  // The error SQLite holds for result code `rc`.
  StoreError error(int rc) const;

private:
  Connection(sqlite3* db, bool owned) : db_(db), owned_(owned) {}
  sqlite3* db_;
  bool owned_;
  // Looked up by the SQL text itself, without building a string per call.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// A transaction begun with "BEGIN DEFERRED": commit() ends it with
// "COMMIT"; otherwise, or when the commit fails, it is rolled back as it
// goes away (when SQLite still holds it open; a failing rollback is
// ignored), so a failure anywhere inside leaves the file as it was.
class Transaction {
public:
  // How long the commits of every transaction of the process took: the
  // figures of a run, read at its end. Each commit is timed on the clock
  // its transaction was begun with.
  static LatencyHistogram& commit_times() noexcept;

  // `clock` times the commit and must outlive the transaction.
  static StoreResult<Transaction> begin(Connection& conn, const rt::Clock& clock);
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), clock_(other.clock_) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  StoreResult<void> commit();

private:
  Transaction(Connection* conn, const rt::Clock& clock) : conn_(conn), clock_(&clock) {}
  Connection* conn_;  // null once ended
  const rt::Clock* clock_;
};

// Runs `body` inside one transaction and commits; the first error rolls
// everything back and is returned. `clock` times the commit.
template <class F>
auto in_transaction(Connection& conn, const rt::Clock& clock, F&& body) -> decltype(body()) {
  auto tx = Transaction::begin(conn, clock);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto result = body();
  if (!result) return result;
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  return result;
}

}  // namespace tessarin::sync
