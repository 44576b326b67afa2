// The log is checkpointed by the checkpointer's own connection once commits
// take it past the threshold, never inside a commit of the store's
// connection; the log then starts afresh, and the hook goes with detach.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store_test_util.hpp"
#include "sync/store/connection.hpp"
#include "sync/store/wal_checkpointer.hpp"

namespace tessarin::sync {
namespace {

// Frames the log holds now, as a passive checkpoint of `db` reports them
// (the checkpoint itself then copies them back).
int log_frames(sqlite3* db) {
  int frames = -1;
  int copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied), SQLITE_OK);
  return frames;
}

bool wait_for_checkpoints(const WalCheckpointer& checkpointer, int count) {
  for (int i = 0; i < 10'000 && checkpointer.checkpoints() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return checkpointer.checkpoints() >= count;
}

struct Logged {
  test::TempDir dir;
  std::filesystem::path file = dir / "docs.sqlite3";
  std::unique_ptr<Connection> conn = [&] {
    auto opened = Connection::open(file);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }();

  Logged() {
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB);"));
  }
  // Another connection to the same file, for the checkpointer, set up as
  // the store sets its own up.
  std::unique_ptr<Connection> second() {
    auto opened = Connection::open(file);
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    EXPECT_TRUE((*opened)->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
    return std::move(*opened);
  }
  // One commit of `rows` rows of a page each.
  void commit(int rows) {
    ASSERT_TRUE(conn->exec("BEGIN"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (zeroblob(4000))"));
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
};

TEST(WalCheckpointer, TheLogPastTheThresholdIsCheckpointedOffTheWritersCommits) {
  Logged db;
  auto started = WalCheckpointer::start(db.second(), db.conn->raw());
  auto& checkpointer = *started;

  // Below the threshold nothing runs, and the commits copy nothing back
  // themselves: the log only grows.
  for (int i = 0; i < 8; ++i) db.commit(100);
  EXPECT_EQ(checkpointer.checkpoints(), 0);
  // A log frame is a page and its 24-byte header.
  const auto grown = std::filesystem::file_size(db.file.string() + "-wal") / (4096 + 24);
  EXPECT_GT(grown, 800u);
  EXPECT_LT(grown, static_cast<std::uintmax_t>(WalCheckpointer::threshold_frames));

  db.commit(300);  // past it: the checkpointer's thread takes the log back
  ASSERT_TRUE(wait_for_checkpoints(checkpointer, 1));
  db.commit(1);  // the next writer starts the log afresh
  auto held = checkpointer.pause();  // and no checkpoint of the thread runs while the log is looked at
  testing::RawDb raw(db.file);
  EXPECT_EQ(raw.rows("SELECT count(*) FROM t")[0][0], "1101");
  EXPECT_LT(log_frames(raw.get()), 50);

  // Gone from the connection: later commits no longer reach it.
  held.unlock();
  checkpointer.detach();
  checkpointer.detach();
  const int after = checkpointer.checkpoints();
  for (int i = 0; i < 12; ++i) db.commit(100);
  EXPECT_EQ(checkpointer.checkpoints(), after);
  started.reset();
  db.commit(1);  // no hook left behind: the store's connection goes on alone
  EXPECT_EQ(raw.rows("SELECT count(*) FROM t")[0][0], "2302");
}

// Commits that never leave the thread a moment would grow the log without
// end: past its longer limit the committing connection checkpoints.
TEST(WalCheckpointer, ALogTheThreadCannotTakeBackIsCheckpointedByTheWriter) {
  Logged db;
  auto started = WalCheckpointer::start(db.second(), db.conn->raw());
  auto held = started->pause();  // the thread is kept from checkpointing
  for (int i = 0; i < 50; ++i) db.commit(100);
  testing::RawDb raw(db.file);
  EXPECT_EQ(raw.rows("SELECT count(*) FROM t")[0][0], "5000");
  // The writer took the log back past the limit and started it afresh: the
  // log holds no more than the commits since.
  EXPECT_LT(log_frames(raw.get()), WalCheckpointer::writer_frames);
  EXPECT_LT(std::filesystem::file_size(db.file.string() + "-wal"),
            static_cast<std::uintmax_t>(WalCheckpointer::writer_frames + 200) * (4096 + 24));
}

}  // namespace
}  // namespace tessarin::sync
