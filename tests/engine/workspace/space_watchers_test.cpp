#include <mutex>

#include "engine/workspace/space_stamp.hpp"
#include "engine/workspace/space_watchers.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using namespace std::chrono_literals;

struct Spaces : engine::testing::SimulatedRuntime {
  TempDir dir;
  std::shared_ptr<WorkspaceHost> host;
  MutateServices services;
  std::vector<std::string> stamps;
  // Filled on the blocking pool, which may still run after the test ended.
  struct Registered {
    std::mutex mutex;
    std::function<void(const FolderEvent&)> on_event;
  };
  std::shared_ptr<Registered> registered = std::make_shared<Registered>();
  std::shared_ptr<SpaceWatchers> watchers;

  std::function<void(const FolderEvent&)> folder_events() {
    // Hands out a copy, so the callback is called with the mutex released.
    std::lock_guard lock(registered->mutex);
    return registered->on_event;
  }

  // The host comes first, because both the Mutate services and the watchers share it. The run
  // after the start lets the watchers' tasks begin before a test makes its first change.
  void open(std::optional<EdgeSettings> edge = std::nullopt) {
    auto options = host_options(&clock, ex);
    options.edge = std::move(edge);
    host = load_host(dir.path(), options);
    services.registry = host;
    runtime.run_ready();
    SpaceWatchersOptions o;
    o.registry = host;
    o.executor = ex;
    // Records the id instead of running git, so a test can count stamps. It points into the
    // fixture, which is why the destructor has to stop the watchers.
    o.stamp = [this](std::string id, std::filesystem::path) -> rt::Awaitable<void> {
      stamps.push_back(id);
      co_return;
    };
    // Captures a share of registered and not the fixture, since the pool may call this once the
    // fixture is gone. The int is just a handle for the caller to hold; no folder is watched.
    o.watch_folder = [registered = registered](const std::filesystem::path&,
                                               std::function<void(const FolderEvent&)> on_event)
        -> Result<std::shared_ptr<void>> {
      std::lock_guard lock(registered->mutex);
      registered->on_event = std::move(on_event);
      return std::make_shared<int>(0);
    };
    watchers = SpaceWatchers::start(std::move(o));
    runtime.run_ready();
  }
  void run(std::string_view params) {
    EXPECT_EQ(mutate(services, params), R"({"ok":true})") << params;
    runtime.run_ready();
  }
  void wait_for_folder_watch() {
    // The callback is stored from a pool thread, which simulated time does not drive, hence the
    // real sleeps. If it does not arrive in 5000 rounds, the caller finds an empty function.
    for (int i = 0; i < 5000 && !folder_events(); ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Spaces() override {
    // The watchers are stopped and their tasks run to an end while stamps and the host still
    // exist. The pointer is null when a test did not get through open.
    if (watchers) watchers->shutdown();
    runtime.run_ready();
  }
};

TEST_F(Spaces, OnlyThisDevicesSpacesGetAnEntryStampedHalfASecondAfterItAppears) {
  open();
  run(R"({"op":"createSpace","spaceId":"mine","deviceId":"dev-a","path":"/p"})");
  run(R"({"op":"createSpace","spaceId":"theirs","deviceId":"dev-b","path":"/q"})");
  EXPECT_EQ(watchers->watched(), std::vector<std::string>{"mine"});
  clock.advance(499ms);
  EXPECT_TRUE(stamps.empty());
  clock.advance(1ms);
  EXPECT_EQ(stamps, std::vector<std::string>{"mine"});

  run(R"({"op":"deleteSpace","spaceId":"mine"})");
  EXPECT_TRUE(watchers->watched().empty());
  // 200s take in a two-minute check, which must pass over the removed space.
  clock.advance(200s);
  EXPECT_EQ(stamps, std::vector<std::string>{"mine"});
}

TEST_F(Spaces, ABurstOfGitChangesInTheFolderLeadsToOneStamp) {
  open();
  run(R"({"op":"createSpace","spaceId":"mine","deviceId":"dev-a","path":"/p"})");
  clock.advance(1s);
  ASSERT_EQ(stamps.size(), 1u);
  wait_for_folder_watch();
  auto events = folder_events();
  ASSERT_TRUE(events);
  events(FolderEvent{.rescan = false, .paths = {"/p/src/main.cpp"}});  // not git: ignored
  runtime.run_ready();
  clock.advance(1s);
  EXPECT_EQ(stamps.size(), 1u);
  // Each event restarts a wait of 500ms. The events fall at 0, 100, up to 900ms and the loop ends
  // at 1000ms, so the stamp is due at 900 + 500 = 1400ms, the 400ms advanced below. A wait counted
  // from the first event would already have stamped at 500ms.
  for (int i = 0; i < 10; ++i) {
    events(FolderEvent{.rescan = false, .paths = {"/p/.git"}});
    runtime.run_ready();
    clock.advance(100ms);
  }
  EXPECT_EQ(stamps.size(), 1u);
  clock.advance(400ms);
  EXPECT_EQ(stamps.size(), 2u);
  // A rescan names no paths, so it has to count as a possible git change.
  events(FolderEvent{.rescan = true, .paths = {}});
  runtime.run_ready();
  clock.advance(1s);
  EXPECT_EQ(stamps.size(), 3u);
}

TEST_F(Spaces, EveryHostedSpaceIsCheckedAgainEveryTwoMinutes) {
  open();
  run(R"({"op":"createSpace","spaceId":"a","deviceId":"dev-a","path":"/a"})");
  run(R"({"op":"createSpace","spaceId":"b","deviceId":"dev-a","path":"/b"})");
  clock.advance(1s);
  EXPECT_EQ(stamps.size(), 2u);
  // The clock goes from 1s to 121s and crosses one check, which stamps both spaces again: 2 + 2 =
  // 4.
  clock.advance(120s);
  EXPECT_EQ(stamps.size(), 4u);
}

TEST_F(Spaces, ChatsOfThisDeviceWhoseSpaceIsGoneAreDeletedAtTheSweep) {
  open();
  run(R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":"/p"})");
  // The three chats differ in what should spare them: orphan stays with this device and loses its
  // space, theirs is moved to dev-b, and loose has no space to lose. Just the first may go.
  run(R"({"op":"createChat","chatId":"orphan","spaceId":"s1"})");
  run(R"({"op":"createChat","chatId":"theirs","spaceId":"s1"})");
  run(R"({"op":"createChat","chatId":"loose","deviceId":"dev-a"})");
  run(R"({"op":"setChatHost","chatId":"theirs","deviceId":"dev-b"})");
  // The space goes away on another device: only its row is deleted.
  host->write([](registry::RegistryDoc& doc) { doc.queue_row_deletes({{"spaces", "s1"}}); });
  runtime.run_ready();
  EXPECT_NE(row_text(*host, "chats", "orphan"), "none");
  clock.advance(120s);
  EXPECT_EQ(row_text(*host, "chats", "orphan"), "none");
  EXPECT_NE(row_text(*host, "chats", "theirs"), "none");
  EXPECT_NE(row_text(*host, "chats", "loose"), "none");
}

TEST_F(Spaces, WithARegistryRoomTheSweepWaitsUntilTheClientHasSynced) {
  open(EdgeSettings{"http://127.0.0.1:1"});
  // No space row with the id gone is made, so the chat is an orphan from the start. Between the
  // three sweeps only the client and its sync state change.
  host->write([](registry::RegistryDoc& doc) {
    doc.queue_row_op("chats", "orphan", registry::RowOpKind::Upsert,
                     {{"id", json::Value("orphan")}, {"deviceId", json::Value("dev-a")}, {"spaceId", json::Value("gone")}});
  });
  EXPECT_TRUE(sweep_orphaned_chats(*host).empty());
  auto client = std::make_shared<FakeClient>();
  host->attach_client(client);
  EXPECT_TRUE(sweep_orphaned_chats(*host).empty());
  client->is_synced = true;
  EXPECT_EQ(sweep_orphaned_chats(*host), std::vector<std::string>{"orphan"});
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing

namespace tessarin::engine::workspace::testing {
namespace {

TEST(SpaceStamp, AGitFolderIsStampedIntoItsSpaceRowAndAnnounced) {
  TempDir dir;
  const auto repo = dir / "repo";
  make_repo(repo);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  auto host = load_host(dir / "data");
  MutateServices services;
  services.registry = host;
  ASSERT_EQ(mutate(services, R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":")" + repo.string() + "\"}"),
            R"({"ok":true})");
  ASSERT_EQ(mutate(services, R"({"op":"createSpace","spaceId":"plain","deviceId":"dev-a","path":")" +
                                 (dir / "data").string() + "\"}"),
            R"({"ok":true})");
  auto context = std::make_shared<const repos::RepoContext>(
      dir / "data", std::string(test_device),
      repos::WorktreeSettingsStore::open(dir / "data", dir.path(), std::nullopt), env::Environment::from_process(),
      rt::system_clock());
  auto stamp = git_space_stamp(context, host);
  // Taken after both spaces were created, so their creation cannot account for the rise checked at
  // the end.
  const auto revision = host->revision();
  ASSERT_TRUE(rt::block_on(runtime, stamp("s1", repo)));
  ASSERT_TRUE(rt::block_on(runtime, stamp("plain", dir / "data")));
  EXPECT_EQ(field(*host, "spaces", "s1", "gitDetected"), "true");
  // The field helper gives JSON text, so the expected prefix begins with a quote.
  EXPECT_TRUE(field(*host, "spaces", "s1", "repositoryId").starts_with(R"("commit:)")) << field(*host, "spaces", "s1", "repositoryId");
  EXPECT_EQ(field(*host, "spaces", "plain", "gitDetected"), "false");
  EXPECT_GT(host->revision(), revision);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
