// A ref lock a killed engine left in a repository, through the engine
// program: its next start frees it before anything else runs, and the
// user's git writes the branch again; a lock the user's git holds beside
// such a note stays.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;

TEST(EngineRefLocks, AStartFreesTheRefLockAKilledEngineLeftAndNoUsersLock) {
  apps::testing::EngineHome home;
  test::GitRepo repo{"repo"};
  repo.commit("a.txt", "one\n");
  const auto heads = repo.root() / ".git" / "refs" / "heads";
  repo.git({"branch", "users"});
  // The killed engine's: the lock of `main`, a link of the file it staged.
  const auto lock = heads / "main.lock";
  const auto staged = heads / "main.carry-1-2-3.lock";
  test::write_file(staged, "");
  std::filesystem::create_hard_link(staged, lock);
  // The user's git's own lock of `users`, beside a note that names its
  // inode but no staged file: the engine's staged file goes only after its
  // lock, so that inode is someone else's now.
  const auto users_lock = heads / "users.lock";
  test::write_file(users_lock, "");
  const pid_t gone = test::ended_pid();
  // The note of `locked`, staged as `file`, whose inode is that of `as`.
  auto note = [&](const std::filesystem::path& locked, const std::filesystem::path& file,
                  const std::filesystem::path& as) {
    struct stat st {};
    EXPECT_EQ(::stat(as.c_str(), &st), 0);
    return fmt::format(R"({{"lock":{},"staged":{},"stagedDev":{},"stagedIno":{},"pid":{},"startTicks":1}})",
                       json_quoted(locked.string()), json_quoted(file.string()), st.st_dev, st.st_ino, gone);
  };
  std::filesystem::create_directories(home.data / "ref-locks");
  test::write_file(home.data / "ref-locks" / "1-2-3.json", note(lock, staged, staged));
  test::write_file(home.data / "ref-locks" / "4-5-6.json", note(users_lock, heads / "users.carry-4-5-6.lock", users_lock));

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto window = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(window) << engine.out() << engine.err();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(lock); })) << engine.err();
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_TRUE(std::filesystem::exists(users_lock));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::is_empty(home.data / "ref-locks"); }));
  auto moved = test::run_git_sync(repo.root(), {"update-ref", "refs/heads/main", "HEAD"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  window->send(60, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s).has_value());
}

}  // namespace
}  // namespace tessarin::engine::git
