// The file format of docs.sqlite3: a fresh file, every older version brought
// forward, a newer engine's file opened as it is, and the files the store
// must refuse and leave alone.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "store_test_util.hpp"
#include "base/runtime/clock.hpp"
#include "sync/store/schema.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::ok;
using testing::open_store;
using testing::RawDb;

// The migrations as the files of older engines hold them, written out here
// independently of the store's own table, so a change of the format shows.
const char* const older_scripts[] = {
    "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER NOT NULL) STRICT;"
    "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER NOT NULL) STRICT;",
    "ALTER TABLE snapshots ADD COLUMN cursor INTEGER; ALTER TABLE snapshots ADD COLUMN epoch INTEGER;",
    "CREATE TABLE chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, batch_id TEXT NOT "
    "NULL UNIQUE, bytes BLOB NOT NULL, needs_checkpoint INTEGER NOT NULL DEFAULT 0) STRICT;"
    "CREATE INDEX chat_outbox_doc ON chat_outbox(doc_id,ordinal);"
    "CREATE TABLE chat_outbox_initialized (doc_id TEXT PRIMARY KEY) STRICT;",
    "ALTER TABLE snapshots ADD COLUMN cursor_verified INTEGER NOT NULL DEFAULT 0;",
    "CREATE TABLE chat_sync_jobs (doc_id TEXT NOT NULL, kind TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, "
    "PRIMARY KEY(doc_id, kind)) STRICT;"
    "CREATE TABLE sync_job_clock (id INTEGER PRIMARY KEY CHECK(id=1), value INTEGER NOT NULL) STRICT;"
    "INSERT INTO sync_job_clock VALUES (1,0);",
    "ALTER TABLE chat_sync_jobs ADD COLUMN cursor TEXT NOT NULL DEFAULT '';",
};

// A file as an engine of schema `version` left it, holding one snapshot.
void write_older_file(const std::filesystem::path& file, int version) {
  RawDb db(file);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL) STRICT");
  for (int v = 1; v <= version; ++v) {
    db.exec(older_scripts[v - 1]);
    db.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(v) + ", 1000)");
  }
  if (version >= 1) db.exec("INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES ('chat-a', x'0102', 5)");
  if (version >= 3) db.exec("INSERT INTO chat_outbox (doc_id, batch_id, bytes) VALUES ('chat-a', 'b1', x'03')");
}

std::vector<std::string> column_names(RawDb& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& row : db.rows("PRAGMA table_info(" + table + ")")) out.push_back(row[1]);
  return out;
}

std::string file_bytes(const std::filesystem::path& file) { return test::read_file(file); }

// Every table and index as created: names, columns in order, and the one
// clock row.
void expect_newest_schema(RawDb& db) {
  EXPECT_EQ(column_names(db, "snapshots"),
            (std::vector<std::string>{"doc_id", "bytes", "saved_at", "cursor", "epoch", "cursor_verified"}));
  EXPECT_EQ(column_names(db, "processed_commands"), (std::vector<std::string>{"command_id", "processed_at"}));
  EXPECT_EQ(column_names(db, "chat_outbox"),
            (std::vector<std::string>{"ordinal", "doc_id", "batch_id", "bytes", "needs_checkpoint"}));
  EXPECT_EQ(column_names(db, "chat_outbox_initialized"), (std::vector<std::string>{"doc_id"}));
  EXPECT_EQ(column_names(db, "chat_sync_jobs"), (std::vector<std::string>{"doc_id", "kind", "version", "cursor"}));
  EXPECT_EQ(column_names(db, "sync_job_clock"), (std::vector<std::string>{"id", "value"}));
  EXPECT_EQ(column_names(db, "chat_outbox_set_aside"),
            (std::vector<std::string>{"batch_id", "doc_id", "bytes", "reason", "set_aside_at"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='chat_outbox_doc'"), "1");
  EXPECT_EQ(db.rows("SELECT id, value FROM sync_job_clock"), (std::vector<std::vector<std::string>>{{"1", "0"}}));
  EXPECT_EQ(db.one("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
            "1,2,3,4,5,6,7");
}

TEST(DocsStoreSchema, AnEmptyFolderGetsEveryMigrationInWalMode) {
  test::TempDir dir;
  const auto before = std::int64_t{1000} * 1000 * 1000;  // any time after 2001
  auto store = open_store(dir / "profile" / "nested");
  ASSERT_TRUE(store);
  RawDb db(dir / "profile" / "nested" / "docs.sqlite3");
  expect_newest_schema(db);
  EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations WHERE applied_at < " + std::to_string(before)), "0");
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  // Every table is STRICT: a value of the wrong type is refused.
  EXPECT_NE(sqlite3_exec(db.get(), "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES ('x', x'00', 'soon')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST(DocsStoreSchema, EveryOlderVersionIsBroughtForwardKeepingItsRows) {
  for (int version = 0; version <= 6; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    test::TempDir dir;
    write_older_file(dir / "docs.sqlite3", version);
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    RawDb db(dir / "docs.sqlite3");
    expect_newest_schema(db);
    // Only the missing migrations were applied now; the older rows keep
    // their times.
    EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations WHERE applied_at = 1000"), std::to_string(version));
    if (version >= 1) {
      EXPECT_EQ(db.rows("SELECT doc_id, hex(bytes), saved_at, cursor, epoch, cursor_verified FROM snapshots"),
                (std::vector<std::vector<std::string>>{{"chat-a", "0102", "5", "NULL", "NULL", "0"}}));
      auto loaded = ok(store->load_snapshot_with_cursor("chat-a"));
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->cursor, 0);
      EXPECT_EQ(loaded->epoch, 0);
    }
    if (version >= 3) {
      EXPECT_EQ(ok(store->load_outbox("chat-a")), (std::vector<OutboxBatch>{{"b1", {3}}}));
    }
  }
}

TEST(DocsStoreSchema, ACurrentFileIsLeftAsItIs) {
  test::TempDir dir;
  { open_store(dir.path()); }
  // Closing the last connection folds the log into the file, so the file's
  // bytes are the whole database.
  const auto before = file_bytes(dir / "docs.sqlite3");
  { open_store(dir.path()); }
  EXPECT_EQ(file_bytes(dir / "docs.sqlite3"), before);
}

// Files the store must not write to: each is refused with a clear error and
// keeps every byte.
TEST(DocsStoreSchema, UnusableFilesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"not a database",
       [](const std::filesystem::path& f) { std::ofstream(f, std::ios::binary) << std::string(8192, 'x'); },
       "cannot be read as a database (file is not a database)"},
      {"damaged pages",
       [](const std::filesystem::path& f) {
         {
           RawDb db(f);
           db.exec("PRAGMA journal_mode=DELETE");
           db.exec("CREATE TABLE t (a TEXT)");
           for (int i = 0; i < 200; ++i) db.exec("INSERT INTO t VALUES (printf('%0500d', " + std::to_string(i) + "))");
         }
         // Scribble over the middle of the table's pages.
         std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(4096 * 3 + 100);
         out << std::string(3000, '\xff');
       },
       "is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir / "docs.sqlite3";
    c.make(file);
    const auto before = file_bytes(file);
    auto store = DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
    EXPECT_NE(store.error().text().find(c.says), std::string::npos) << store.error().text();
    EXPECT_NE(store.error().text().find("the file was left as it is"), std::string::npos);
    EXPECT_EQ(file_bytes(file), before);
  }
}

// Anything but a plain file at the store's name or beside it is refused
// before SQLite opens anything: nothing is made where a link leads, and a
// folder on the way that is a link (a linked home) still opens.
TEST(DocsStoreSchema, ALinkOrFifoAtTheStoresNamesIsRefusedAndNothingIsMadeWhereItLeads) {
  struct Case {
    const char* name;
    const char* at;  // the name below the folder, "docs.sqlite3" or a file beside it
    bool fifo;
  };
  for (const auto& c : {Case{"a link at the database", "docs.sqlite3", false},
                        Case{"a link at its log", "docs.sqlite3-wal", false},
                        Case{"a link at its shared memory", "docs.sqlite3-shm", false},
                        Case{"a link at its journal", "docs.sqlite3-journal", false},
                        Case{"a fifo at the database", "docs.sqlite3", true},
                        Case{"a fifo at its log", "docs.sqlite3-wal", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = dir / "profile";
    std::filesystem::create_directories(folder);
    const auto elsewhere = dir / "outside";
    if (c.fifo) ASSERT_EQ(::mkfifo((folder / c.at).c_str(), 0600), 0);
    else std::filesystem::create_symlink(elsewhere, folder / c.at);
    auto store = DocsStore::open(folder, {.clock = rt::system_clock()});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().text().find(c.at), std::string::npos) << store.error().text();
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere, ec))) << "made " << elsewhere;
  }
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_TRUE(open_store(dir / "linked"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "real" / "docs.sqlite3"));
}

// A file as a newer engine leaves it: this engine's schema, then a
// migration 8 that adds a column with a default and a table of its own.
void write_newer_file(const std::filesystem::path& file) {
  { ASSERT_TRUE(open_store(file.parent_path())); }
  RawDb db(file);
  db.exec("ALTER TABLE snapshots ADD COLUMN format INTEGER NOT NULL DEFAULT 1");
  db.exec("CREATE TABLE newer_only (id TEXT PRIMARY KEY) STRICT");
  db.exec("INSERT INTO snapshots (doc_id, bytes, saved_at, format) VALUES ('chat-a', x'0102', 5, 2)");
  db.exec("INSERT INTO newer_only VALUES ('kept')");
  db.exec("INSERT INTO schema_migrations VALUES (8, 1000)");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// After a rolled-back update the engine opens the store the newer one
// migrated: no migration runs, nothing is migrated down, and the calls work
// while what the newer engine added stays.
TEST(DocsStoreSchema, AFileANewerEngineWroteOpensAsItIsWithoutAMigration) {
  test::TempDir dir;
  const auto file = dir / "docs.sqlite3";
  write_newer_file(file);
  const auto before = file_bytes(file);
  { ASSERT_TRUE(open_store(dir.path())); }
  EXPECT_EQ(file_bytes(file), before) << "opening wrote to the file";

  auto store = DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(ok((*store)->load_snapshot("chat-a")), std::optional(bytes_of("\x01\x02")));
  ASSERT_TRUE((*store)->save_snapshot("chat-a", bytes_of("new")));
  ASSERT_TRUE((*store)->save_snapshot("chat-b", bytes_of("other")));
  ASSERT_TRUE((*store)->record_processed_command("cmd-1"));
  EXPECT_TRUE(ok((*store)->is_command_processed("cmd-1")));
  RawDb db(file);
  EXPECT_EQ(db.one("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
            "1,2,3,4,5,6,7,8");
  EXPECT_EQ(db.rows("SELECT doc_id, format FROM snapshots ORDER BY doc_id"),
            (std::vector<std::vector<std::string>>{{"chat-a", "2"}, {"chat-b", "1"}}));
  EXPECT_EQ(db.one("SELECT id FROM newer_only"), "kept");
}

TEST(DocsStoreSchema, AnUnrecordedTableFailsItsMigrationAndTheOpen) {
  test::TempDir dir;
  {
    RawDb db(dir / "docs.sqlite3");
    db.exec("CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY)");
  }
  auto store = DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "sqlite: table snapshots already exists");
  RawDb db(dir / "docs.sqlite3");
  EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations"), "0");
}

TEST(DocsStoreSchema, AFailedMigrationKeepsTheOnesBeforeItAndRollsItselfBack) {
  test::TempDir dir;
  write_older_file(dir / "docs.sqlite3", 4);
  {
    // Migration 5 creates chat_sync_jobs, then sync_job_clock: make the
    // second statement fail after the first succeeded.
    RawDb db(dir / "docs.sqlite3");
    db.exec("CREATE TABLE sync_job_clock (x INTEGER)");
  }
  auto store = DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "sqlite: table sync_job_clock already exists");
  RawDb db(dir / "docs.sqlite3");
  EXPECT_EQ(db.one("SELECT MAX(version) FROM schema_migrations"), "4");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name='chat_sync_jobs'"), "0");
  // Once the obstacle is gone, the next open resumes with migration 5.
  db.exec("DROP TABLE sync_job_clock");
  ASSERT_TRUE(open_store(dir.path()));
  expect_newest_schema(db);
}

TEST(DocsStoreSchema, ConstraintsOfTheClockAndTheOutbox) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  RawDb db(dir / "docs.sqlite3");
  EXPECT_NE(sqlite3_exec(db.get(), "INSERT INTO sync_job_clock VALUES (2, 0)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(std::string(sqlite3_errmsg(db.get())), "CHECK constraint failed: id=1");
  db.exec("INSERT INTO chat_outbox (doc_id, batch_id, bytes) VALUES ('a', 'same', x'01')");
  EXPECT_NE(sqlite3_exec(db.get(), "INSERT INTO chat_outbox (doc_id, batch_id, bytes) VALUES ('b', 'same', x'02')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// Every stamp the store writes is its clock's wall time, and a clock that
// reads before 1970 stamps 0.
TEST(DocsStoreSchema, RowStampsAreTheStoresClocksWallTime) {
  const std::pair<std::int64_t, std::string> cases[] = {{1'700'000'000'000, "1700000000000"}, {-5, "0"}};
  for (const auto& [wall, stamp] : cases) {
    test::TempDir dir;
    rt::SimClock clock({}, wall);
    auto store = DocsStore::open(dir.path(), DocsStoreOptions{.clock = clock});
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->save_snapshot("chat", bytes_of("one")));
    ASSERT_TRUE((*store)->save_snapshot_at("other", bytes_of("two"), 3, 1));
    ASSERT_TRUE((*store)->record_processed_command("cmd-1"));
    RawDb db(dir / "docs.sqlite3");
    EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations WHERE applied_at != " + stamp), "0") << wall;
    EXPECT_EQ(db.one("SELECT count(*) FROM snapshots WHERE saved_at != " + stamp), "0") << wall;
    EXPECT_EQ(db.one("SELECT processed_at FROM processed_commands"), stamp) << wall;
  }
}

TEST(DocsStoreSchema, MigrateOnABorrowedConnection) {
  test::TempDir dir;
  write_older_file(dir / "docs.sqlite3", 2);
  RawDb db(dir / "docs.sqlite3");
  ASSERT_TRUE(DocsStore::migrate(db.get(), rt::system_clock()));
  expect_newest_schema(db);
  // A newer engine's version: success, and no migration is recorded.
  db.exec("INSERT INTO schema_migrations VALUES (99, 1)");
  auto newer = DocsStore::migrate(db.get(), rt::system_clock());
  EXPECT_TRUE(newer) << newer.error().text();
  EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations"), "8");
  EXPECT_EQ(schema::newest_version(), 7);
}

// A write that meets another connection's lock waits for it (the busy
// timeout) instead of failing at once.
TEST(DocsStoreSchema, AWriteWaitsForAnotherConnectionsLock) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  RawDb other(dir / "docs.sqlite3");
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO processed_commands VALUES ('theirs', 1)");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    other.exec("COMMIT");
  });
  auto r = store->record_processed_command("mine");
  release.join();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(ok(store->is_command_processed("theirs")));
  EXPECT_TRUE(ok(store->is_command_processed("mine")));
}

}  // namespace
}  // namespace tessarin::sync
