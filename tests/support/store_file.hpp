// The engine's document store (docs.sqlite3) as another program meets it:
// found under a data folder, changed with plain SQL, or held with a write
// transaction, as a backup or an SQLite browser holds it.
//
// Header-only; each call opens its own connection. Blocking.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessarin::test {

// The store under `data`; empty before the engine made one.
inline std::filesystem::path docs_file(const std::filesystem::path& data) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data, ec))
    if (entry.path().filename() == "docs.sqlite3") return entry.path();
  return {};
}

// Runs `sql` on the file; SQLite's error text, or "" when it went through.
inline std::string run_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    error = "cannot open " + file.string();
  } else {
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "sqlite error";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

// The first column of every row `sql` gives, as bytes; none when the file
// or the query cannot be read.
inline std::vector<std::string> column_bytes(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The file's write lock, taken with "BEGIN EXCLUSIVE" and held until the
// object goes (rolled back). `error` is "" once it is held.
struct HeldStore {
  sqlite3* db = nullptr;
  std::string error;

  explicit HeldStore(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
      error = "cannot open " + file.string();
      return;
    }
    sqlite3_busy_timeout(db, 20000);
    char* message = nullptr;
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "BEGIN EXCLUSIVE failed";
    sqlite3_free(message);
  }
  ~HeldStore() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;
};

}  // namespace tessarin::test
