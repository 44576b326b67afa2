// The turn-snapshot hook in the engine: a turn that starts in a chat's
// checkout leaves a snapshot, and the turn diff shows what changed since.
#include "diffs_support.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "support/engine_open.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

TEST(TurnHook, ATurnLeavesASnapshotForTheTurnDiff) {
  TempDir dir;
  GitRepo repo;
  repo.commit("a.txt", "one\n");
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  // Without worker threads, tasks move forward on this thread while it is inside rt::block_on.
  // That is why the waiting below sleeps through the runtime and not with a plain thread sleep.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2});
  // HOME is the only variable the engine is given, and it points into the temporary folder.
  auto core = test::open_test_engine(test::engine_profile(data),
                                     Environment::from({{"HOME", (dir / "home").string()}}), runtime.executor());
  ASSERT_TRUE(core) << core.error().message();
  auto diffs = (*core)->get<DiffSync>();
  auto sessions = (*core)->get<sessions::Sessions>();
  ASSERT_TRUE(diffs);

  write_file(repo.root() / "a.txt", "one\nbefore the turn\n");
  harness::SessionStart request;
  request.prompt = "Change something";
  request.cwd = repo.root().string();
  auto started = rt::block_on(runtime, sessions->start_turn(
                                           sessions::TurnStart{.chat_id = "chat-1", .kind = doc::HarnessKind::Mock,
                                                               .request = request}));
  ASSERT_TRUE(started) << started.error().message();
  // The snapshot need not be there when start_turn returns, so this polls for up to 200 times 20
  // ms, about 4 seconds. If it never comes, the assertion below fails.
  for (int i = 0; i < 200 && !diffs->find_turn_snapshot("chat-1"); ++i)
    (void)rt::block_on(runtime, rt::sleep(rt::system_clock(), 20ms));
  auto baseline = diffs->find_turn_snapshot("chat-1");
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->root, std::filesystem::canonical(repo.root()));

  // The turn diff holds what changed after the turn began, not before.
  write_file(repo.root() / "a.txt", "one\nbefore the turn\nduring the turn\n");
  auto diff = rt::block_on(runtime, diffs->get_checkout_diff({repo.root().string(), "turn", std::nullopt,
                                                                     "chat-1", std::nullopt}));
  ASSERT_TRUE(diff) << diff.error().message();
  ASSERT_EQ(diff->files.size(), 1u);
  // Against the last commit there would be two added lines. The line from before the turn may
  // still appear as context, so the checks below search for it with its leading plus.
  EXPECT_EQ(diff->additions, 1u);
  EXPECT_NE(diff->patch.find("+during the turn"), std::string::npos);
  EXPECT_EQ(diff->patch.find("+before the turn"), std::string::npos);

  // Sessions stop first, since their turns are what ask for snapshots; the diff service and the
  // document host follow while the runtime can still run their shutdown.
  rt::block_on(runtime, sessions->shut_down_all());
  rt::block_on(runtime, diffs->shutdown());
  rt::block_on(runtime, (*core)->get<dochost::DocHost>()->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
