// SetWorktreeSettings and GetWorktreeSettings over a real settings file, the
// folder check on its thread, and an unreadable file set aside.
#include "engine/repos/worktree_requests.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "repos_support.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::RepoTest;
using testing::TempDir;
using ::tessarin::test::read_file;

using WorktreeSettingsRequests = RepoTest;

TEST_F(WorktreeSettingsRequests, CustomFolderIsCheckedSavedAndKeptWhenTurnedOff) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  auto& store = context->worktree_settings;
  // The folder is passed with a ".." in it and does not exist yet; what gets saved is its resolved
  // form.
  auto view = run(set_worktree_settings(store, context->clock, context->threads, {true, (dir / "trees" / ".." / "wt").string()},
      env::Environment::from_process()));
  ASSERT_TRUE(view) << view.error().message();
  // canonical() throws on a missing path, so this line also relies on the call above having
  // created the folder.
  auto chosen = std::filesystem::canonical(dir / "wt").string();
  EXPECT_EQ(view->settings, (api::WorktreeSettings{true, chosen}));
  EXPECT_EQ(view->effective_directory, chosen);
  EXPECT_EQ(view->default_directory, (dir / "home" / ".tessarin" / "worktrees").string());
  EXPECT_FALSE(view->environment_override);
  auto file = context->data_dir / "worktree-settings.json";
  // The whole text is compared, so field order, indentation and the final newline are part of the
  // format. json::write quotes and escapes the path.
  EXPECT_EQ(read_file(file), "{\n  \"useCustomDirectory\": true,\n  \"customDirectory\": " + json::write(chosen) + "\n}\n");

  // Off with another folder: the stored folder stays.
  view = run(set_worktree_settings(store, context->clock, context->threads, {false, std::string("/elsewhere")},
      env::Environment::from_process()));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->settings, (api::WorktreeSettings{false, chosen}));
  // The stored folder has no effect while the switch is off.
  EXPECT_EQ(view->effective_directory, view->default_directory);
  // Off with none: none.
  view = run(set_worktree_settings(store, context->clock, context->threads, {false, std::nullopt}, env::Environment::from_process()));
  EXPECT_EQ(view->settings, (api::WorktreeSettings{false, std::nullopt}));
  EXPECT_EQ(read_file(file), "{\n  \"useCustomDirectory\": false,\n  \"customDirectory\": null\n}\n");

  auto before = read_file(file);
  // On without a folder is refused, even though off without one is accepted, and the file keeps
  // its previous bytes.
  auto none = run(set_worktree_settings(store, context->clock, context->threads, {true, std::nullopt}, env::Environment::from_process()));
  EXPECT_EQ(none.error().message(), "Choose a worktree folder");
  EXPECT_EQ(read_file(file), before);
}

// The override is tested before the request itself: {true, nullopt} would otherwise be answered
// with "Choose a worktree folder".
TEST_F(WorktreeSettingsRequests, OverrideRefusesEveryChange) {
  TempDir dir;
  auto context = testing::make_context(dir.path(), "device-1", (dir / "env").string());
  for (bool on : {true, false}) {
    auto r = run(set_worktree_settings(context->worktree_settings, context->clock, context->threads, {on, std::nullopt},
        env::Environment::from_process()));
    EXPECT_EQ(r.error().message(), "Worktree location is controlled by TESSARIN_WORKTREES_DIR on this device");
  }
  // The view reports the override both as such and as the folder in effect, and the refused
  // requests created no settings file.
  auto view = worktree_settings_view(context->worktree_settings);
  EXPECT_EQ(view.environment_override, (dir / "env").string());
  EXPECT_EQ(view.effective_directory, (dir / "env").string());
  EXPECT_FALSE(std::filesystem::exists(context->data_dir / "worktree-settings.json"));
}

using WorktreeFolderCheckTime = ::tessarin::test::SimulatedRuntime;

TEST_F(WorktreeFolderCheckTime, AHangingCheckTimesOutAndItsLateAnswerChangesNothing) {
  TempDir dir;
  auto context = testing::make_context(dir.path(), "device-1", std::nullopt, clock);
  // Shared ownership, because the check runs on another thread and may still read the flag after
  // the request has been answered.
  auto release = std::make_shared<std::atomic<bool>>(false);
  WorktreeFolderCheck hanging = [release](std::string) -> Result<std::filesystem::path> {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::filesystem::path("/late");
  };
  // Plain pointers into context, which therefore has to outlive both requests started below.
  auto* store = &context->worktree_settings;
  auto* threads = &context->threads;
  auto request = start([this, store, threads, hanging] {
    return set_worktree_settings(*store, clock, *threads, {true, std::string("/x")}, env::Environment::from_process(), hanging);
  });
  // Moves simulated time to the limit in one step, so the timeout fires without a real wait while
  // the check is still spinning.
  clock.advance(worktree_folder_check_limit);
  auto result = finish(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Worktree folder check timed out");
  *release = true;
  // Still the defaults: neither the requested /x nor the late answer /late was stored.
  EXPECT_EQ(context->worktree_settings.settings(), api::WorktreeSettings{});

  // An exception thrown by the check must come back as an error result with a fixed message; its
  // own text, "gone", is not passed on.
  WorktreeFolderCheck silent = [](std::string) -> Result<std::filesystem::path> { throw std::runtime_error("gone"); };
  auto failed = start([this, store, threads, silent] {
    return set_worktree_settings(*store, clock, *threads, {true, std::string("/x")}, env::Environment::from_process(), silent);
  });
  auto answer = finish(failed);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Worktree folder check failed");
}

// A damaged file does not make open fail. The store starts from the defaults, and the old bytes
// move to a name with ".unreadable" appended, so the user's text is kept and the original name is
// free for the next save.
TEST(WorktreeSettingsFile, UnreadableFileIsSetAside) {
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  testing::write_file(dir / "data" / "worktree-settings.json", "{not json");
  auto store = WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt);
  EXPECT_EQ(store.settings(), api::WorktreeSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "worktree-settings.json"));
  EXPECT_EQ(read_file(dir / "data" / "worktree-settings.json.unreadable"), "{not json");
}

}  // namespace
}  // namespace tessarin::engine::repos
