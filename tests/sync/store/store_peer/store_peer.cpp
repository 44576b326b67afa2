// Another program at the store's file, as the sqlite3 shell or a backup
// meets it: one plain SQLite connection that runs the statements it is
// given in order, prints the first column of every row each one gives
// ("row <text>"), and closes. A statement "sleep <ms>" waits instead (a
// transaction held that long).
//
// Usage: store_peer FILE STATEMENT...
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "support/crash_child.hpp"

namespace {

int die(const std::string& what) { return tessarin::test::crash_child::fail("store peer", what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: FILE STATEMENT...");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return die(std::string("cannot open ") + argv[1]);
  }
  sqlite3_busy_timeout(db, 20000);
  for (int i = 2; i < argc; ++i) {
    const std::string_view statement = argv[i];
    if (statement.starts_with("sleep ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[i] + 6)));
      continue;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, argv[i], -1, &st, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      return die(std::string(statement) + ": " + why);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      tessarin::test::crash_child::report(std::string("row ") + (text ? text : ""));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      return die(std::string(statement) + ": " + why);
    }
  }
  return sqlite3_close(db) == SQLITE_OK ? 0 : die("close failed");
}
