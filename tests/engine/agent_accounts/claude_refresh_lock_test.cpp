// Claude Code's refresh lock against competing holders' folders, in
// simulated time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/agent_accounts/claude_refresh_lock.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;

struct ClaudeRefreshLockTest : test::SimulatedRuntime {
  test::TempDir home;
  std::filesystem::path config = home / ".claude";
  std::filesystem::path outer = home / ".claude.lock";
  std::filesystem::path inner = home / ".claude" / ".oauth_refresh.lock";

  // A competing holder's folder, last touched `age` ago on the wall clock.
  void held_by_other(const std::filesystem::path& dir, std::chrono::milliseconds age) {
    std::filesystem::create_directories(dir);
    set_mtime(dir, clock.wall_ms() - age.count());
  }
  static void set_mtime(const std::filesystem::path& dir, std::int64_t ms) {
    struct timespec t[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), t, 0), 0);
  }
  std::int64_t mtime_ms(const std::filesystem::path& dir) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  auto take() {
    return start([this]() -> rt::Awaitable<Result<ClaudeLoginLock>> {
      co_return co_await lock_claude_login(config, clock, ex);
    });
  }
};

TEST_F(ClaudeRefreshLockTest, FreeLockIsTakenAtOnceAndGivenBack) {
  auto task = take();
  ASSERT_TRUE(task.is_finished());
  auto lock = finish(task);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(config));
  EXPECT_TRUE(std::filesystem::is_directory(outer));
  EXPECT_TRUE(std::filesystem::is_directory(inner));
  lock->release();
  runtime.run_ready();
  EXPECT_FALSE(std::filesystem::exists(outer));
  EXPECT_FALSE(std::filesystem::exists(inner));
}

TEST_F(ClaudeRefreshLockTest, WaitsForAFreshHolderAndTakesItWhenGone) {
  held_by_other(inner, 5s);
  auto task = take();
  EXPECT_FALSE(task.is_finished());
  // Each lost pass gives the first folder back.
  EXPECT_FALSE(std::filesystem::exists(outer));
  clock.advance(1s);
  EXPECT_FALSE(task.is_finished());
  std::filesystem::remove(inner);
  clock.advance(150ms);
  ASSERT_TRUE(task.is_finished());
  auto lock = finish(task);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::is_directory(inner));
}

TEST_F(ClaudeRefreshLockTest, StaleFolderIsTakenOverAtOnce) {
  std::filesystem::create_directories(inner / "leftover");
  held_by_other(inner, 25s);
  auto task = take();
  ASSERT_TRUE(task.is_finished());
  ASSERT_TRUE(finish(task));
  EXPECT_FALSE(std::filesystem::exists(inner / "leftover"));
}

TEST_F(ClaudeRefreshLockTest, GivesUpAfterTheDeadline) {
  held_by_other(inner, 0s);
  auto task = take();
  // The other holder keeps its folder fresh.
  for (int i = 0; i < 50 && !task.is_finished(); ++i) {
    set_mtime(inner, clock.wall_ms());
    clock.advance(1s);
  }
  ASSERT_TRUE(task.is_finished());
  auto lock = finish(task);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "Claude Code is still saving a refreshed login — try again in a moment.");
  EXPECT_TRUE(std::filesystem::exists(inner));
  EXPECT_FALSE(std::filesystem::exists(outer));
}

TEST_F(ClaudeRefreshLockTest, KeepAliveHoldsTheFoldersFresh) {
  auto task = take();
  auto lock = finish(task);
  ASSERT_TRUE(lock);
  for (int i = 0; i < 60; ++i) {
    clock.advance(1s);
    EXPECT_LE(clock.wall_ms() - mtime_ms(inner), 2100);
    EXPECT_LE(clock.wall_ms() - mtime_ms(outer), 2100);
  }
}

TEST_F(ClaudeRefreshLockTest, AConfigFolderBehindALinkNamesTheResolvedPath) {
  std::filesystem::create_directories(home / "real");
  std::filesystem::create_directory_symlink(home / "real", config);
  auto task = take();
  auto lock = finish(task);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::is_directory(home / "real.lock"));
  EXPECT_FALSE(std::filesystem::exists(outer));
}

TEST_F(ClaudeRefreshLockTest, AnUncreatableFolderFailsWithTheCause) {
  std::filesystem::create_directories(home.path());
  { std::ofstream(home / "file") << ""; }
  config = home / "file" / ".claude";
  auto task = take();
  auto lock = finish(task);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("Couldn't lock Claude Code's login: ")) << lock.error().message();
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
