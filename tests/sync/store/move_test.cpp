// The store moved to another profile folder: what was queued before the
// move is in the file left, every call after it reads and writes the new
// file only, the new file is migrated, a file it must not open keeps the
// store where it was, and moving back finds the first file as it was left.
#include <gtest/gtest.h>

#include <fstream>

#include "store_test_util.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::ok;
using testing::open_store;
using testing::RawDb;

struct DocsStoreMove : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path first = dir / "account-a";
  std::filesystem::path second = dir / "account-b";
  std::shared_ptr<DocsStore> store = open_store(first);

  static std::string rows_of(const std::filesystem::path& folder, const std::string& sql) {
    RawDb db(folder / DocsStore::file_name);
    return db.one(sql);
  }
};

TEST_F(DocsStoreMove, QueuedBatchesStayInTheFileLeftAndLaterCallsUseTheNewOne) {
  ok(store->save_snapshot("chat-a", bytes_of("a1")));
  // Queued, not yet written, when the move starts: the first file's.
  for (int i = 0; i < 50; ++i)
    (void)store->queue_outbox_batch("chat-a", OutboxBatch{new_batch_id(), bytes_of("update")});
  ok(store->record_processed_command("cmd-a"));

  ASSERT_TRUE(store->move_to(second));
  EXPECT_EQ(store->path(), second / DocsStore::file_name);
  ok(store->save_snapshot("chat-b", bytes_of("b1")));
  (void)store->queue_outbox_batch("chat-b", OutboxBatch{new_batch_id(), bytes_of("update")});
  ok(store->flush_outbox());

  // The new file was migrated and holds only what came after the move.
  EXPECT_EQ(ok(store->load_snapshot("chat-a")), std::nullopt);
  EXPECT_FALSE(ok(store->is_command_processed("cmd-a")));
  EXPECT_EQ(ok(store->load_outbox("chat-b")).size(), 1u);
  EXPECT_EQ(rows_of(second, "SELECT group_concat(doc_id) FROM snapshots"), "chat-b");
  EXPECT_EQ(rows_of(second, "SELECT count(*) FROM chat_outbox WHERE doc_id='chat-a'"), "0");
  // The file left holds everything queued before the move, and nothing after.
  EXPECT_EQ(rows_of(first, "SELECT count(*) FROM chat_outbox WHERE doc_id='chat-a'"), "50");
  EXPECT_EQ(rows_of(first, "SELECT group_concat(doc_id) FROM snapshots"), "chat-a");
  EXPECT_EQ(rows_of(first, "SELECT count(*) FROM chat_outbox WHERE doc_id='chat-b'"), "0");

  // Back again: the first file as it was left.
  ASSERT_TRUE(store->move_to(first));
  EXPECT_EQ(ok(store->load_snapshot("chat-a")), std::optional(bytes_of("a1")));
  EXPECT_TRUE(ok(store->is_command_processed("cmd-a")));
  EXPECT_EQ(ok(store->load_outbox("chat-a")).size(), 50u);
  EXPECT_EQ(ok(store->load_snapshot("chat-b")), std::nullopt);
  // The folder it uses already is no move.
  ASSERT_TRUE(store->move_to(first));
  EXPECT_EQ(ok(store->load_snapshot("chat-a")), std::optional(bytes_of("a1")));
}

TEST_F(DocsStoreMove, AFileItMustNotOpenKeepsTheStoreWhereItWas) {
  ok(store->save_snapshot("chat-a", bytes_of("a1")));
  std::filesystem::create_directories(second);
  {
    std::ofstream junk(second / DocsStore::file_name, std::ios::binary);
    junk << std::string(8192, 'x');
  }
  auto moved = store->move_to(second);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().text().find("cannot be read as a database"), std::string::npos) << moved.error().text();
  EXPECT_EQ(store->path(), first / DocsStore::file_name);
  ok(store->save_snapshot("chat-a2", bytes_of("a2")));
  EXPECT_EQ(ok(store->load_snapshot("chat-a")), std::optional(bytes_of("a1")));
  EXPECT_EQ(rows_of(first, "SELECT count(*) FROM snapshots"), "2");
}

TEST_F(DocsStoreMove, TheLogOfTheNewFileIsCheckpointedAsTheFirstOnesWas) {
  ASSERT_TRUE(store->move_to(second));
  // Enough commits to take the log past its threshold several times.
  const std::vector<std::uint8_t> page(4096, 7);
  for (int i = 0; i < 3000; ++i) ok(store->save_snapshot("chat-" + std::to_string(i % 10), page));
  store->checkpoint_wal("test");
  std::error_code ec;
  const auto wal = std::filesystem::file_size(second / "docs.sqlite3-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal;
  EXPECT_EQ(rows_of(second, "SELECT count(*) FROM snapshots"), "10");
}

}  // namespace
}  // namespace tessarin::sync
