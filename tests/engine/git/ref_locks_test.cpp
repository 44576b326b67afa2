// The locks the carry of git's ref writes takes in a repository: a start
// frees the one a dead engine took while it is still a link of the file it
// staged (and the user's git then writes refs again); a lock the user's git
// holds, a live engine's, and one whose staged file is gone stay. And a
// branch move and a new worktree run by the engine leave no lock, staged
// file or note behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/private_file.hpp"
#include "base/json/codec.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/noted_locks.hpp"
#include "harness/process/process_table.hpp"
#include "git_support.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using testing::GitRepo;
using testing::TempDir;
using ::tessarin::test::ended_pid;
using ::tessarin::test::run_git_sync;

FileId file_id(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return id_of(st);
}

enum class Left { dead_engines_ref_lock, dead_engines_packed_refs_lock, users_lock, live_engines_lock, staged_gone };

TEST(RefLocksStart, AStartFreesOnlyTheRefLockADeadEngineTook) {
  for (const auto left : {Left::dead_engines_ref_lock, Left::dead_engines_packed_refs_lock, Left::users_lock,
                          Left::live_engines_lock, Left::staged_gone}) {
    SCOPED_TRACE(static_cast<int>(left));
    GitRepo repo{"repo"};
    repo.commit("a.txt", "one\n");
    TempDir data;
    const bool packed = left == Left::dead_engines_packed_refs_lock;
    const bool live = left == Left::live_engines_lock;
    const bool freed = left == Left::dead_engines_ref_lock || packed;
    const auto folder = packed ? repo.root() / ".git" : repo.root() / ".git" / "refs" / "heads";
    const std::string name = packed ? "packed-refs" : "main";
    const auto lock = folder / (name + ".lock");
    const auto staged = folder / (name + ".carry-1-2-3.lock");
    testing::write_file(staged, "");
    switch (left) {
      case Left::dead_engines_ref_lock:
      case Left::dead_engines_packed_refs_lock:
      case Left::live_engines_lock: std::filesystem::create_hard_link(staged, lock); break;
      case Left::users_lock: testing::write_file(lock, ""); break;
      case Left::staged_gone: std::filesystem::rename(staged, lock); break;
    }
    // The staged file as noted; for the last case, the lock now in its place.
    const auto ours = file_id(left == Left::staged_gone ? lock : staged);
    const NotedLock note{.lock = lock.string(),
                         .staged = staged.string(),
                         .staged_dev = ours.dev,
                         .staged_ino = ours.ino,
                         .pid = live ? ::getpid() : ended_pid(),
                         .start_ticks = live ? harness::process::start_ticks(::getpid()).value_or(0) : 1};
    const auto note_file = data / "ref-locks" / "1-2-3.json";
    ASSERT_TRUE(fs::write_private_file(note_file, json::write(note)));

    NotedLocks(data / "ref-locks").sweep();
    EXPECT_EQ(std::filesystem::exists(lock), !freed);
    EXPECT_EQ(std::filesystem::exists(staged), live);
    EXPECT_EQ(std::filesystem::exists(note_file), live);
    // The user's git writes what the lock is of only once it is gone.
    const auto wrote = packed ? run_git_sync(repo.root(), {"pack-refs", "--all"})
                              : run_git_sync(repo.root(), {"update-ref", "refs/heads/main", "HEAD"});
    EXPECT_EQ(wrote.status == 0, freed) << wrote.err;
  }
}

using testing::locks_below;

struct RefLocksCarry : testing::RepoTest {};

TEST_F(RefLocksCarry, BranchMovesAndANewWorktreeLeaveNoLockStagedFileOrNote) {
  GitRepo repo{"repo"};
  repo.commit("a.txt", "one\n");
  TempDir dir;
  const auto notes = dir / "data" / "ref-locks";
  // Only referred to while registered, as the context owns it.
  const auto locks = std::make_shared<NotedLocks>(notes);
  set_noted_locks(locks);
  struct Unset {
    ~Unset() { set_noted_locks(nullptr); }
  } unset;
  const GitOptions options{.trust = GitTrust::confined,
                           .clock = rt::system_clock(),
                           .base_env = env::Environment::from_process()};
  auto ok = [&](std::vector<std::string> args) {
    auto ran = run(run_git(repo.root(), args, options));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->success()) << ran->err;
  };
  // A new ref; then, packed, a move that rewrites the packed refs and the
  // new worktree's HEAD.
  ok({"worktree", "add", "-q", "--no-checkout", "-b", "side", "--", (dir / "side").string(), "main"});
  repo.git({"pack-refs", "--all"});
  ok({"branch", "-m", "side", "moved"});
  EXPECT_EQ(testing::git_ok(dir / "side", {"symbolic-ref", "HEAD"}), "refs/heads/moved");
  EXPECT_EQ(testing::git_ok(repo.root(), {"branch", "--list", "side"}), "");
  // The main worktree's own branch: its HEAD, in the common folder, moves
  // under a lock of its own.
  ok({"branch", "-m", "main", "trunk"});
  EXPECT_EQ(testing::git_ok(repo.root(), {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
  // Noted, and nothing of it left.
  EXPECT_TRUE(std::filesystem::is_directory(notes));
  EXPECT_EQ(locks_below(repo.root() / ".git"), std::vector<std::string>{});
  EXPECT_EQ(locks_below(notes), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(notes));
}

}  // namespace
}  // namespace tessarin::engine::git
