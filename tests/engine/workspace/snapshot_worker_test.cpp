/*
 * Checks when the host's background worker refreshes the views and when it writes the snapshot.
 * The fixture loads a host over a counting store and leaves it idle with two saves done, so tests
 * that use that store count on from two. Simulated time decides when a save is due, but the save
 * itself runs on real pool threads. Tests that expect one therefore advance the clock first and
 * then poll with short real sleeps until the count arrives.
 */
#include <atomic>
#include <thread>

#include "engine/workspace/snapshot_worker.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using namespace std::chrono_literals;

// The file store, counting its saves; while `hold` is set a save waits
// (with `in_save` set) until it is cleared.
struct CountingStore final : SnapshotStore {
  FileSnapshotStore file;
  std::atomic<int> saves{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> in_save{false};
  explicit CountingStore(std::filesystem::path folder) : file(std::move(folder)) {}
  Result<std::optional<std::string>> load() override { return file.load(); }
  Result<void> save(std::string_view text) override {
    in_save = true;
    while (hold) std::this_thread::sleep_for(1ms);
    auto saved = file.save(text);
    // Counted after the write, so a test that sees the new count can read the finished file.
    ++saves;
    in_save = false;
    return saved;
  }
};

struct SnapshotWorker : engine::testing::SimulatedRuntime {
  TempDir dir;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(dir.path());
  std::shared_ptr<WorkspaceHost> host;

  SnapshotWorker() {
    auto loaded = load_workspace_host(store, host_options(&clock, ex));
    EXPECT_TRUE(loaded);
    host = *loaded;
    runtime.run_ready();
    EXPECT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
    runtime.run_ready();
    settle_saves(2);  // the load's, and the one the creation armed
  }
  // Lets the save that the worker runs on the blocking pool come back, and
  // the worker wait again (on its ticker).
  void settle_saves(int expected) {
    clock.advance(1s);
    // Pool threads do not follow the simulated clock, so this polls in real time, for about five
    // seconds at the least before it gives up. A nonzero timer count shows that the worker has
    // armed its next wait; without that, a later advance could pass before there is a timer to
    // fire. On giving up it just returns and leaves the verdict to the caller's checks.
    for (int i = 0; i < 5000 && (store->saves < expected || clock.pending_timers() == 0); ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(1ms);
    }
    runtime.run_ready();
  }
  std::string saved() const { return engine::testing::read_text(dir / "registry1.json"); }
};

// Over a stored snapshot the load saves nothing on its way to ready: what
// it added is saved by the worker a second after the start.
TEST_F(SnapshotWorker, ALoadOverAStoredSnapshotLeavesItsSaveToTheWorker) {
  host.reset();
  auto again = std::make_shared<CountingStore>(dir.path());
  auto loaded = load_workspace_host(again, host_options(&clock, ex));
  ASSERT_TRUE(loaded);
  runtime.run_ready();
  EXPECT_EQ(again->saves, 0);
  EXPECT_EQ((*loaded)->watch_chats().get()->size(), 1u);
  clock.advance(999ms);
  runtime.run_ready();
  EXPECT_EQ(again->saves, 0);
  // 999ms + 1ms make the full second after the start, so the save is due now and not before.
  clock.advance(1ms);
  for (int i = 0; i < 5000 && again->saves < 1; ++i) {
    runtime.run_ready();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again->saves, 1);
}

TEST_F(SnapshotWorker, OneWriteRefreshesTheViewsAtOnceAndSavesASecondLater) {
  EXPECT_EQ(store->saves, 2);
  set_chat_title(*host, "c1", "First");
  runtime.run_ready();
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "First");
  clock.advance(999ms);
  runtime.run_ready();
  EXPECT_EQ(store->saves, 2);
  EXPECT_EQ(saved().find("First"), std::string::npos);
  settle_saves(3);
  EXPECT_EQ(store->saves, 3);
  EXPECT_NE(saved().find("First"), std::string::npos);
}

TEST_F(SnapshotWorker, ChangesWithinTheSpacingShareOneRefresh) {
  set_chat_title(*host, "c1", "A");
  runtime.run_ready();
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "A");
  clock.advance(1ms);
  set_chat_title(*host, "c1", "B");
  set_chat_title(*host, "c1", "C");
  runtime.run_ready();
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "A");
  // 1ms + 4ms reach the 5ms spacing since the refresh that showed A. B is skipped, because the one
  // refresh reads the title as it stands by then.
  clock.advance(4ms);
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "C");
}

TEST_F(SnapshotWorker, TheViewsGoOnRefreshingWhileASaveIsWritten) {
  store->hold = true;
  set_chat_title(*host, "c1", "Before");
  runtime.run_ready();
  clock.advance(1s);
  for (int i = 0; i < 5000 && !store->in_save; ++i) {
    runtime.run_ready();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(store->in_save);
  set_chat_title(*host, "c1", "While saving");
  runtime.run_ready();
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "While saving");
  store->hold = false;
  for (int i = 0; i < 5000 && store->saves < 3; ++i) {
    runtime.run_ready();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store->saves, 3);
  // The file has the title from when the save began, not the one set while it was held.
  EXPECT_NE(saved().find("Before"), std::string::npos);
}

TEST_F(SnapshotWorker, ABurstOfWritesIsSavedOnce) {
  // Ten writes 50ms apart span half a second, inside the one-second delay, so one save covers them
  // all. The further 5s below show that no second save was pending.
  for (int i = 0; i < 10; ++i) {
    set_chat_title(*host, "c1", "Title " + std::to_string(i));
    runtime.run_ready();
    clock.advance(50ms);
  }
  settle_saves(3);
  clock.advance(5s);
  runtime.run_ready();
  EXPECT_EQ(store->saves, 3);
  EXPECT_NE(saved().find("Title 9"), std::string::npos);
}

TEST_F(SnapshotWorker, EveryFifteenSecondsThePresenceBeatGoesOutAndTheDevicesArePublished) {
  auto client = std::make_shared<FakeClient>();
  host->attach_client(client);
  auto devices = host->watch_devices();
  int published = 0;
  // The coroutine refers to locals of this test, so it is aborted and the runtime run once more
  // before they go away.
  auto counter = start([&]() -> rt::Awaitable<void> {
    while (co_await devices.next()) ++published;
  });
  clock.advance(60s);
  runtime.run_ready();
  EXPECT_EQ(client->beats.size(), 4u);
  EXPECT_EQ(published, 4);
  EXPECT_EQ(store->saves, 2);  // nothing changed, nothing saved
  counter.abort();
  runtime.run_ready();
}

TEST_F(SnapshotWorker, TheWorkerEndsWithTheHost) {
  set_chat_title(*host, "c1", "Pending");
  runtime.run_ready();
  // Expiry shows that the worker keeps no owning reference to the host. The title still waiting
  // for its save is not written afterwards, and no timer is left behind.
  std::weak_ptr<WorkspaceHost> weak = host;
  host.reset();
  runtime.run_ready();
  EXPECT_TRUE(weak.expired());
  clock.advance(30s);
  runtime.run_ready();
  EXPECT_EQ(store->saves, 2);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
