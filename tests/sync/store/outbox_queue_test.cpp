// The queued outbox path: batches queued from any thread are written in
// order, many per transaction; a failing batch is reported and does not
// take the others down; closing the store writes what is queued.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "store_test_util.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::ok;
using testing::open_store;
using testing::RawDb;

TEST(DocsStoreQueue, BatchesFromManyThreadsKeepEachThreadsOrder) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  constexpr int thread_count = 6;
  constexpr int each = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const auto n = std::to_string(i);
        store->queue_outbox_batch("chat" + std::to_string(t), OutboxBatch{std::to_string(t) + "-" + n, bytes_of(n)});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store->flush_outbox());
  EXPECT_EQ(store->outbox_done_seq(), std::uint64_t{thread_count * each});
  for (int t = 0; t < thread_count; ++t) {
    auto rows = ok(store->load_outbox("chat" + std::to_string(t)));
    ASSERT_EQ(rows.size(), std::size_t{each});
    for (int i = 0; i < each; ++i) EXPECT_EQ(rows[i].bytes, bytes_of(std::to_string(i)));
  }
}

TEST(DocsStoreQueue, EveryCallSeesTheBatchesQueuedBeforeIt) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  for (int round = 0; round < 200; ++round) {
    const auto id = "b" + std::to_string(round);
    store->queue_outbox_batch("chat", OutboxBatch{id, bytes_of("x")});
    // Removing right away (an acknowledgement racing the write) must not
    // leave the batch behind.
    ASSERT_TRUE(store->remove_outbox_batch("chat", id));
  }
  EXPECT_FALSE(ok(store->has_outbox_blocking("chat")));
}

TEST(DocsStoreQueue, AFailingBatchIsReportedAndTheOthersAreStored) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  RawDb db(dir / "docs.sqlite3");
  db.exec("CREATE TRIGGER broken BEFORE INSERT ON chat_outbox WHEN NEW.doc_id='bad' "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_TRUE(store->seed_outbox("bad", {}));
  std::vector<std::string> failed;
  std::mutex mu;
  auto on_failure = [&](const OutboxBatch& b, const StoreError& e) {
    std::lock_guard lock(mu);
    failed.push_back(b.batch_id + " " + e.text());
  };
  for (const char* doc : {"good", "bad", "good"})
    store->queue_outbox_batch(doc, OutboxBatch{new_batch_id(), bytes_of(doc)}, on_failure);
  ASSERT_TRUE(store->flush_outbox());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" sqlite: disk full"), std::string::npos);
  EXPECT_EQ(ok(store->load_outbox("good")).size(), 2u);
  // The failed document is seeded again after its next save.
  ASSERT_TRUE(store->save_snapshot("bad", bytes_of("s")));
  EXPECT_FALSE(ok(store->is_outbox_initialized("bad")));
}

TEST(DocsStoreQueue, ClosingTheStoreWritesWhatIsQueued) {
  test::TempDir dir;
  {
    auto store = open_store(dir.path());
    for (int i = 0; i < 5000; ++i) store->queue_outbox_batch("chat", OutboxBatch{std::to_string(i), bytes_of("x")});
  }
  auto store = open_store(dir.path());
  EXPECT_EQ(ok(store->load_outbox("chat")).size(), 5000u);
}

rt::Awaitable<std::int64_t> queue_flush_and_count(std::shared_ptr<DocsStore> store) {
  store->queue_outbox_batch("chat", OutboxBatch{"one", bytes_of("x")});
  auto flushed = co_await store->outbox_flushed();
  EXPECT_TRUE(flushed);
  // A named function object: GCC 12 destroys a temporary with a non-trivial
  // destructor inside an awaited expression twice.
  auto count = [store] { return store->pending_counts(); };
  auto counts = co_await rt::run_blocking(std::move(count));
  co_return counts && *counts ? (*counts)->outbox : -1;
}

TEST(DocsStoreQueue, ATaskWaitsForTheWriteOnTheBlockingPool) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto result = rt::block_on(runtime, queue_flush_and_count(store));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(*result, 1);
}

}  // namespace
}  // namespace tessarin::sync
