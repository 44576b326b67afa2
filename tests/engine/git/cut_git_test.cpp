// A git the engine cuts is stopped the way git cleans up after itself: a
// fetch whose call is dropped while it writes remote-tracking refs leaves
// no lock (the user's next `git fetch` goes through); a git that does not
// end on SIGTERM is killed once its grace has passed, and the lock it held
// goes with it, while a lock of the user's stays.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/git/git_fetch.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/git_stop.hpp"
#include "engine/support.hpp"
#include "support/eventually.hpp"
#include "support/pid_file.hpp"
#include "support/temp_dir.hpp"
#include "unfetched_branches.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;

struct CutGit : ::tessarin::engine::testing::SimulatedRuntime {
  test::TempDir dir;
  GitOptions options{.trust = GitTrust::confined, .time_limit = git_time_limit, .clock = clock,
                     .base_env = env::Environment::from_process()};
};

// Each round drops the call once so many refs are written, a different
// number each time, so that the cut finds git at a different step of a ref.
TEST_F(CutGit, AFetchDroppedWhileItWritesRefsLeavesNoLockAndTheUsersNextFetchWorks) {
  ASSERT_TRUE(git_guard_program()) << "tessarin-git-guard is not built beside the test";
  testing::UnfetchedBranches repo(dir.path(), 6000);
  for (const std::size_t cut_at : {300u, 1100u, 2300u, 3700u}) {
    SCOPED_TRACE(cut_at);
    auto handle = start([clone = repo.clone, options = options]() -> rt::Awaitable<Result<GitOutput>> {
      co_return co_await fetch_every_remote(clone, git_args("--quiet"), options);
    });
    while (!handle.is_finished() && repo.fetched() < cut_at) runtime.run_ready();
    EXPECT_FALSE(handle.is_finished()) << "the fetch ended before the cut";
    handle.abort();
    (void)finish(handle);
    EXPECT_TRUE(test::eventually([&] { return !repo.anything_runs_in_it(); }));
    EXPECT_EQ(repo.left_locks(), std::vector<std::string>{});
    repo.expect_users_fetch_works();
    repo.forget_fetched();
  }
}

// A git (its alias's shell, which ignores SIGTERM) holding a ref's lock
// open, beside a lock of the user's: dropped, or out of time, it is killed
// once the grace has passed; its lock goes, the user's stays.
TEST_F(CutGit, AGitThatIgnoresSigtermIsKilledAfterItsGraceAndItsLockGoes) {
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "dropped" : "out of time");
    test::TempDir folder;
    const auto repo = test::committed_checkout(folder.path());
    const auto heads = repo / ".git" / "refs" / "heads";
    test::write_file(heads / "users.lock", "");
    const auto pids = folder / "pids";
    auto hold = git_args("-c",
                         "alias.hold=!exec 3>'" + (heads / "main.lock").string() + "'; trap '' TERM; sleep 300 & echo $$ $! > '" +
                             pids.string() + "'; wait",
                         "hold");
    GitOptions limited = options;
    limited.trust = GitTrust::as_given;
    limited.time_limit = 30s;
    auto handle = start([repo, hold, limited]() -> rt::Awaitable<Result<std::string>> {
      co_return co_await git(repo, hold, limited);
    });
    const auto held = test::await_pids(pids);
    ASSERT_EQ(held.size(), 2u);
    const auto asked = std::chrono::steady_clock::now();
    if (dropped) {
      handle.abort();
    } else {
      clock.advance(30s);
    }
    auto result = finish(handle);
    EXPECT_FALSE(result);
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(held[0]) && test::process_gone(held[1]); }));
    // Not before the grace: SIGTERM alone would have ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, git_stop_grace);
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(heads / "main.lock"); }));
    EXPECT_TRUE(std::filesystem::exists(heads / "users.lock"));
  }
}

// The guard ends as its git ended, so that the runner reads git's own
// status: an exit code, or the signal that ended it (whose core, if any,
// is git's alone). Each git ends at once, many times over: one that ended
// before the guard first looked is not waited for again.
TEST(GitGuard, EndsAsItsGitEnded) {
  ASSERT_TRUE(git_guard_program());
  const struct {
    const char* script;
    bool signalled;
    int code;
  } cases[] = {{"exit 0", false, 0}, {"exit 3", false, 3}, {"kill -TERM $$", true, SIGTERM}, {"kill -SEGV $$", true, SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (int n = 0; n < 40; ++n) {
      std::vector<std::string> words = {git_guard_program()->string(), "5000", "/bin/sh", "-c", c.script};
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_EQ(WIFSIGNALED(status), c.signalled) << status;
      EXPECT_EQ(c.signalled ? WTERMSIG(status) : WEXITSTATUS(status), c.code);
      if (c.signalled) EXPECT_FALSE(WCOREDUMP(status));
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::git
