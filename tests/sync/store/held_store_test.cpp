// The docs store while another program holds the file with a write
// transaction: a change kept before it is made gives up by its deadline,
// and so does every call of a thread that set one, also while another call
// holds the connection in its own busy wait, and
// queued batches fail together after one wait rather than one wait each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store_test_util.hpp"
#include "support/eventually.hpp"

namespace tessarin::sync {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::ok;
using testing::open_store;
using testing::RawDb;

class HeldStore : public ::testing::Test {
protected:
  test::TempDir dir;
  std::shared_ptr<DocsStore> store = open_store(dir.path());
  RawDb other{dir / "docs.sqlite3"};
};

TEST_F(HeldStore, AKeptChangeGivesUpByItsDeadlineWhileAnotherCallWaitsOnTheHolder) {
  other.exec("BEGIN IMMEDIATE");
  // A call that waits out the store's whole busy timeout, holding the
  // connection all along.
  std::atomic<bool> waiting_call_done = false;
  std::thread waiting([&] {
    EXPECT_FALSE(store->add_outbox_batch("chat", "waiting", bytes_of("w")));
    waiting_call_done = true;
  });
  ASSERT_TRUE(test::eventually([&] { return store->lock_waits() > 0; }));

  const std::vector<OutboxBatch> kept{{"kept", bytes_of("k")}};
  const auto refused = [&](auto&& keep) {
    auto r = keep(std::chrono::steady_clock::now() + 50ms);
    return !r && r.error().text() == "sqlite: database is locked";
  };
  EXPECT_TRUE(refused([&](auto until) { return store->flush_outbox_until(until); }));
  EXPECT_TRUE(refused([&](auto until) { return store->add_outbox_batches_until("chat", kept, until); }));
  // Both refused while the other call still waits.
  EXPECT_FALSE(waiting_call_done);
  waiting.join();

  // Its own wait ends by its deadline too, the connection free.
  EXPECT_TRUE(refused([&](auto until) { return store->add_outbox_batches_until("chat", kept, until); }));
  other.exec("ROLLBACK");
  ASSERT_TRUE(store->flush_outbox_until(std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(store->add_outbox_batches_until("chat", kept, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(ok(store->load_outbox("chat")), kept);
}

TEST_F(HeldStore, EveryCallOfAThreadWithADeadlineGivesUpByItWhileAnotherCallWaitsOnTheHolder) {
  other.exec("BEGIN IMMEDIATE");
  std::thread waiting([&] { EXPECT_FALSE(store->add_outbox_batch("chat", "waiting", bytes_of("w"))); });
  ASSERT_TRUE(test::eventually([&] { return store->lock_waits() > 0; }));
  {
    LockWait::Until bounded(rt::system_clock().now() + 50ms);
    // A read needs no write lock, only the connection the other call holds;
    // a write needs both.
    const auto read = store->load_snapshot("chat");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "sqlite: database is locked");
    const auto saved = store->save_snapshot("chat", bytes_of("s"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "sqlite: database is locked");
    EXPECT_FALSE(store->flush_outbox());
  }
  waiting.join();
  other.exec("ROLLBACK");
  // Without a deadline, as before.
  ASSERT_TRUE(store->save_snapshot("chat", bytes_of("s")));
  EXPECT_EQ(ok(store->load_snapshot("chat")), bytes_of("s"));
}

TEST_F(HeldStore, QueuedBatchesFailTogetherAfterOneWait) {
  other.exec("BEGIN IMMEDIATE");
  std::atomic<int> failed = 0;
  const auto count_failure = [&](const OutboxBatch&, const StoreError&) { ++failed; };
  const auto waits = store->lock_waits();
  for (const char* id : {"b1", "b2", "b3"}) store->queue_outbox_batch("chat", {id, bytes_of(id)}, count_failure);
  ASSERT_TRUE(store->flush_outbox());
  EXPECT_EQ(failed, 3);
  // One wait for each transaction the writer made of them (one, or more
  // where it took the first before the others were queued), and none for
  // each batch again: retried alone, three batches cost four waits at least.
  EXPECT_LT(store->lock_waits() - waits, 4u);
  other.exec("ROLLBACK");
  EXPECT_TRUE(ok(store->load_outbox("chat")).empty());
}

}  // namespace
}  // namespace tessarin::sync
