// A git the engine cuts is stopped the way git cleans up after itself: a
// fetch whose call is dropped while it writes remote-tracking refs leaves
// no lock (the user's next `git fetch` goes through); a git that does not
// end on SIGTERM is killed once its grace has passed, and the lock it held
// goes with it, while a lock of the user's stays. What the guard removes is
// only a lock git made in its git folders: a tracked work-tree file named
// like one stays whatever git did with it, a folder swapped for a link
// during the stop leads the guard nowhere else, a work tree kept inside a
// git folder is still a work tree, and a lock another writer took the
// moment git let go of its own stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/git/git_fetch.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/git_stop.hpp"
#include "engine/support.hpp"
#include "support/eventually.hpp"
#include "support/pid_file.hpp"
#include "support/temp_dir.hpp"
#include "tracked_lock_files.hpp"
#include "unfetched_branches.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;

struct CutGit : ::tessarin::engine::testing::SimulatedRuntime {
  test::TempDir dir;
  GitOptions options{.trust = GitTrust::confined, .time_limit = git_time_limit, .clock = clock,
                     .base_env = env::Environment::from_process()};

  // Runs `script` as git's alias in `repo` (a shell of git's group, as a
  // git's own child would be), as given, until the call is dropped.
  auto start_alias(const std::filesystem::path& repo, const std::string& script) {
    GitOptions given = options;
    given.trust = GitTrust::as_given;
    auto args = git_args("-c", "alias.hold=!" + script, "hold");
    return start([repo, args, given]() -> rt::Awaitable<Result<std::string>> { co_return co_await git(repo, args, given); });
  }

  // The pids a shell wrote to `file`, the runtime run meanwhile: git starts
  // once the runner has located its git folders.
  std::vector<pid_t> started_pids(const std::filesystem::path& file) {
    EXPECT_TRUE(test::eventually(
        [&] {
          runtime.run_ready();
          std::ifstream in(file);
          pid_t a = 0, b = 0;
          return static_cast<bool>(in >> a >> b);
        },
        60s, 1ms));
    return test::await_pids(file);
  }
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
    const auto held = started_pids(pids);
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

// A diff or status dropped while git hashes a tracked file named as git
// names its locks (the repository's `deps/yarn.lock`, a submodule's): the
// file stays, with its uncommitted content.
TEST_F(CutGit, ADiffOrStatusDroppedWhileGitHashesATrackedLockFileLeavesIt) {
  ASSERT_TRUE(git_guard_program()) << "tessarin-git-guard is not built beside the test";
  testing::TrackedLockFiles files(dir.path());
  for (const auto& checkout : {files.repo, files.submodule}) {
    for (const std::string command : {"diff", "status"}) {
      SCOPED_TRACE(command + " in " + checkout.string());
      auto handle = start([checkout, command, options = options]() -> rt::Awaitable<Result<std::string>> {
        co_return co_await git(checkout, git_args(command), options);
      });
      const auto hashing = testing::caught_hashing(
          checkout / "deps" / "yarn.lock", checkout, command, ::getpid(), [&] { runtime.run_ready(); },
          [&] { return handle.is_finished(); });
      ASSERT_TRUE(hashing) << "git ended before it was seen hashing the file";
      handle.abort();
      (void)finish(handle);
      EXPECT_TRUE(test::eventually([&] { return !testing::anything_runs_in(checkout); }));
      EXPECT_TRUE(files.kept(checkout));
      files.restore(checkout);
    }
  }
}

// A git of a project holds, through the project's `deps` (a link an agent
// made to another repository's), that repository's `deps/yarn.lock` open for
// writing, and a ref's lock of its own; all the while it is stopped, the
// link and the project's own folder are exchanged, and so are its
// `refs/heads` and a link to the other repository's, where that
// repository's user holds `main.lock`. Nothing of the other repository's
// is removed.
TEST_F(CutGit, AFolderExchangedForALinkDuringTheStopLeadsTheGuardNowhereElse) {
  const auto project = test::committed_checkout(dir / "project");
  const auto other = test::committed_checkout(dir / "other");
  const auto their_file = other / "deps" / "yarn.lock";
  const auto their_lock = other / ".git" / "refs" / "heads" / "main.lock";
  test::write_file(their_file, "the other repository's own\n");
  test::write_file(their_lock, "");
  test::write_file(project / "own-deps" / "yarn.lock", "the project's own\n");
  std::filesystem::create_directory_symlink(other / "deps", project / "deps");
  std::filesystem::create_directory_symlink(other / ".git" / "refs" / "heads", project / ".git" / "refs" / "theirs");
  const auto pids = dir / "pids";
  auto handle = start_alias(project, "exec 3<>deps/yarn.lock 4>.git/refs/heads/main.lock; sleep 300 & echo $$ $! > '" +
                                         pids.string() + "'; wait");
  ASSERT_EQ(started_pids(pids).size(), 2u);
  std::atomic<bool> stopped = false;
  std::atomic<int> exchanges = 0;
  std::thread swapper([&] {
    const std::pair<std::filesystem::path, std::filesystem::path> pairs[] = {
        {project / "deps", project / "own-deps"},
        {project / ".git" / "refs" / "heads", project / ".git" / "refs" / "theirs"}};
    while (!stopped)
      for (const auto& [a, b] : pairs)
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
  });
  handle.abort();
  (void)finish(handle);
  EXPECT_TRUE(test::eventually([&] { return !testing::anything_runs_in(project); }));
  stopped = true;
  swapper.join();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_EQ(test::read_file(their_file), "the other repository's own\n");
  EXPECT_TRUE(std::filesystem::exists(their_lock));
}

// A bare repository's worktree kept inside it (`r.git/main`, as some lay
// them out): a git of that worktree holds its `deps/yarn.lock` open for
// writing when it is cut. The file lies beneath the common folder, and is
// still the work tree's: it stays.
TEST_F(CutGit, AWorkTreeFileInsideTheGitFolderStaysWhateverGitHeldItFor) {
  const auto source = test::committed_checkout(dir / "source");
  const auto bare = dir / "r.git";
  const auto worktree = bare / "main";
  test::git_ok(dir.path(), {"clone", "-q", "--bare", source.string(), bare.string()});
  test::git_ok(bare, {"worktree", "add", "-q", worktree.string(), "main"});
  test::write_file(worktree / "deps" / "yarn.lock", "the user's own\n");
  const auto pids = dir / "pids";
  auto handle = start_alias(std::filesystem::canonical(worktree),
                            "exec 3>>deps/yarn.lock; sleep 300 & echo $$ $! > '" + pids.string() + "'; wait");
  ASSERT_EQ(started_pids(pids).size(), 2u);
  handle.abort();
  (void)finish(handle);
  EXPECT_TRUE(test::eventually([&] { return !testing::anything_runs_in(std::filesystem::canonical(worktree)); }));
  EXPECT_EQ(test::read_file(worktree / "deps" / "yarn.lock"), "the user's own\n");
}

// git's `index.lock`, removed by git as it is stopped, is taken at once by
// a second writer, as the engine takes a lock: a link of a file it staged
// beside it, here one that got git's inode number again, as ext4 hands out
// a freed one. The second writer's lock stays.
TEST_F(CutGit, ALockASecondWriterTookTheMomentGitLetGoOfItsOwnStays) {
  const auto repo = test::committed_checkout(dir / "repo");
  const auto git_dir = repo / ".git";
  const auto lock = git_dir / "index.lock";
  const auto pids = dir / "pids";
  const auto let_go = dir / "let-go";
  const auto go_on = dir / "go-on";
  // Fifos, so that no file is made once git's lock went.
  ASSERT_EQ(::mkfifo(let_go.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  const int told = ::open(let_go.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(told, 0);
  auto handle = start_alias(repo, "exec 3>'" + lock.string() + "'; trap \"exec 3>&-; rm -f '" + lock.string() +
                                      "'; echo > '" + let_go.string() + "'; read x < '" + go_on.string() +
                                      "'; exit 143\" TERM; sleep 300 3>&- & echo $$ $! > '" + pids.string() +
                                      "'; wait");
  ASSERT_EQ(started_pids(pids).size(), 2u);
  struct stat gits {};
  ASSERT_EQ(::stat(lock.c_str(), &gits), 0);
  handle.abort();
  (void)finish(handle);
  ASSERT_TRUE(test::eventually([&] {
    char byte = 0;
    return ::read(told, &byte, 1) == 1;
  }));
  ::close(told);
  // Staged files until one has git's inode number (none does while git's
  // file is held), the lock a link of that one, else of the last.
  std::vector<std::filesystem::path> staged;
  for (int n = 0; n < 10000; ++n) {
    staged.push_back(git_dir / fmt::format("index.staged-{}", n));
    const int fd = ::open(staged.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    if (st.st_ino == gits.st_ino) break;
  }
  ASSERT_EQ(::link(staged.back().c_str(), lock.c_str()), 0) << std::strerror(errno);
  struct stat seconds {};
  ASSERT_EQ(::stat(lock.c_str(), &seconds), 0);
  for (const auto& file : staged) std::filesystem::remove(file);
  SCOPED_TRACE(seconds.st_ino == gits.st_ino ? "git's inode number again" : "a new inode number");
  std::ofstream(go_on) << "\n";
  EXPECT_TRUE(test::eventually([&] { return !testing::anything_runs_in(repo); }));
  struct stat now {};
  EXPECT_EQ(::stat(lock.c_str(), &now), 0) << "the second writer's lock is gone";
  EXPECT_EQ(now.st_ino, seconds.st_ino);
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
