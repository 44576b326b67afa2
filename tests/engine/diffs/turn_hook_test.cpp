// The turn-snapshot hook in the engine: a turn that starts in a chat's
// checkout leaves a snapshot, and the turn diff shows what changed since.
#include "diffs_support.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/lifetime/device_id.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

TEST(TurnHook, ATurnLeavesASnapshotForTheTurnDiff) {
  TempDir dir;
  GitRepo repo;
  repo.commit("a.txt", "one\n");
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2});
  EngineProfile profile{data, data / "profiles" / "local", data / "profiles" / "local" / "uploads", "org-1", "user-1",
                        WorkspaceScope::Local};
  auto lock = EngineLock::acquire(data, {0, std::chrono::milliseconds(0)});
  ASSERT_TRUE(lock);
  auto device = load_or_create_device_id(data);
  ASSERT_TRUE(device);
  auto core = open_engine(EngineOpen{.profile = profile,
                                     .device_id = *device,
                                     .lock = std::move(*lock),
                                     .env = Environment::from({{"HOME", (dir / "home").string()}}),
                                     .auth = nullptr,
                                     .info = {},
                                     .executor = runtime.executor()});
  ASSERT_TRUE(core) << core.error().message();
  auto& engine = **core;
  ASSERT_TRUE(engine.diffs);

  write_file(repo.root() / "a.txt", "one\nbefore the turn\n");
  harness::SessionStart request;
  request.prompt = "Change something";
  request.cwd = repo.root().string();
  auto started = rt::block_on(runtime, engine.sessions->start_turn(
                                           sessions::TurnStart{.chat_id = "chat-1", .kind = doc::HarnessKind::Mock,
                                                               .request = request}));
  ASSERT_TRUE(started) << started.error().message();
  for (int i = 0; i < 200 && !engine.diffs->find_turn_snapshot("chat-1"); ++i)
    (void)rt::block_on(runtime, rt::sleep(rt::system_clock(), 20ms));
  auto baseline = engine.diffs->find_turn_snapshot("chat-1");
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->root, std::filesystem::canonical(repo.root()));

  // The turn diff holds what changed after the turn began, not before.
  write_file(repo.root() / "a.txt", "one\nbefore the turn\nduring the turn\n");
  auto diff = rt::block_on(runtime, engine.diffs->get_checkout_diff({repo.root().string(), "turn", std::nullopt,
                                                                     "chat-1", std::nullopt}));
  ASSERT_TRUE(diff) << diff.error().message();
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->additions, 1u);
  EXPECT_NE(diff->patch.find("+during the turn"), std::string::npos);
  EXPECT_EQ(diff->patch.find("+before the turn"), std::string::npos);

  rt::block_on(runtime, engine.sessions->shut_down_all());
  rt::block_on(runtime, engine.diffs->shutdown());
  rt::block_on(runtime, engine.doc_host->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
