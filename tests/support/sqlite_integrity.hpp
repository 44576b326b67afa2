// SQLite's own check of a database file, for the crash tests that kill a
// process writing it.
//
// Header-only, shared by the test programs of every module; safe from any
// thread (each call opens its own connection).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace tessarin::test {

// "ok" for a sound file; else the first problem SQLite reports, or "cannot
// open".
inline std::string integrity_check(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace tessarin::test
