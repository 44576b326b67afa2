// The sweep of the temporaries that cut saves leave in a checkout: only
// old regular files of the save's name go, wherever they lie in the tree
// (never in .git or the engine's data folder, never through a link, never
// a cut rename's entry); young ones go at a second look once old enough,
// on the service's clock; a checkout is walked once per run.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/files/temp_save_sweep.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::files {
namespace {

using namespace std::chrono_literals;
using ::tessarin::test::write_file;

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets the file's modification time `age` before now (without following a
// final link).
void age_by(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = real_now_ms() / 1000 - age.count();
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A name of the form the saves make, numbered for the test.
std::string temp(int n) { return fmt::format(".tessarin-save-00000000-0000-4000-8000-{:012d}.tmp", n); }

struct SweepTree : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::atomic<bool> stop = false;

  std::filesystem::path old_file(const std::string& rel, const std::string& text = "cut save") {
    write_file(root / rel, text);
    age_by(root / rel, 10min);
    return root / rel;
  }
};

TEST_F(SweepTree, RemovesOnlyOldSaveTemporariesAnywhereOutsideGitAndTheDataFolder) {
  const auto top = old_file(temp(1));
  const auto deep = old_file("src/a/b/c/" + temp(2));
  const auto ignored = old_file("node_modules/x/" + temp(3));
  // Kept: a young one, other names, a cut rename's entry, what lies in git's
  // folder or the data folder, a folder or a link of the save's name.
  write_file(root / ("src/" + temp(100)), "in flight");
  const auto other_suffix = old_file(".tessarin-save-4.txt");
  const auto look_alike = old_file("notes/.tessarin-save-keep.tmp", "the user's notes");
  const auto renamed = old_file("docs/.tessarin-rename-5.tmp", "the user's file");
  const auto in_git = old_file(".git/" + temp(6));
  const auto in_data = old_file("data/" + temp(7));
  const auto data_open = old_file("data/worktrees/w/" + temp(8));
  std::filesystem::create_directories(root / ("dir/" + temp(9)));
  age_by(root / ("dir/" + temp(9)), 10min);
  write_file(dir.path() / "outside.txt", "target");
  std::filesystem::create_symlink(dir.path() / "outside.txt", root / temp(103));
  age_by(root / temp(103), 10min);
  const auto fence = DataFolderFence::of(root / "data");

  auto result = sweep_temp_saves(root, fence, real_now_ms(), temp_save_stale_after, temp_save_walk_limit, stop);

  EXPECT_EQ(result.removed, 3u);
  EXPECT_FALSE(result.cut);
  for (const auto& gone : {top, deep, ignored}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {other_suffix, look_alike, renamed, in_git, in_data, data_open, root / ("dir/" + temp(9))})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(root / temp(103)));
  EXPECT_EQ(test::read_file(dir.path() / "outside.txt"), "target");
  ASSERT_EQ(result.young.size(), 1u);
  EXPECT_EQ(result.young[0].names, (std::vector<std::string>{"src", temp(100)}));

  // The second look spares one that changed meanwhile (a writer is at it).
  const auto later = real_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(10min).count();
  auto changed = result.young;
  changed[0].modified.tv_sec -= 1;
  EXPECT_EQ(sweep_young_temp_saves(root, changed, later, temp_save_stale_after), 0u);
  EXPECT_TRUE(std::filesystem::exists(root / ("src/" + temp(100))));
  EXPECT_EQ(sweep_young_temp_saves(root, result.young, later, temp_save_stale_after), 1u);
  EXPECT_FALSE(std::filesystem::exists(root / ("src/" + temp(100))));
}

// In a repository: what git tracks stays whatever its name, and so does
// what lies in a nested repository; the temporaries saves left go.
TEST(SweepRepository, KeepsTrackedFilesAndNestedRepositories) {
  test::GitRepo repo;
  const auto root = std::filesystem::canonical(repo.root());
  auto old_file = [&](const std::string& rel) {
    write_file(root / rel, "text of " + rel);
    age_by(root / rel, 10min);
    return root / rel;
  };
  const auto committed = old_file(temp(1));
  const auto committed_deep = old_file("src/" + temp(2));
  const auto staged = old_file("src/" + temp(3));
  repo.git({"add", "--", committed.string(), committed_deep.string()});
  repo.git({"commit", "-q", "-m", "the user's files"});
  repo.git({"add", "--", staged.string()});
  // Committed, then deleted in the index only: git no longer tracks it.
  const auto untracked_again = old_file("src/" + temp(4));
  repo.git({"add", "--", untracked_again.string()});
  repo.git({"commit", "-q", "-m", "more"});
  repo.git({"rm", "-q", "--cached", "--", untracked_again.string()});
  for (const auto& p : {committed, committed_deep, staged}) age_by(p, 10min);
  const auto cut = old_file("docs/" + temp(5));
  test::git_ok(root, {"init", "-q", root.string() + "/vendor/lib"});
  const auto nested = old_file("vendor/lib/" + temp(6));
  // A submodule's form: a ".git" file naming its git folder elsewhere.
  test::git_ok(root, {"init", "-q", "--separate-git-dir", repo.parent().string() + "/sub.git", root.string() + "/sub"});
  const auto in_submodule = old_file("sub/" + temp(7));
  std::atomic<bool> stop = false;

  auto result = sweep_temp_saves(root, std::nullopt, real_now_ms(), temp_save_stale_after, temp_save_walk_limit, stop);

  EXPECT_EQ(result.removed, 2u);
  for (const auto& gone : {cut, untracked_again}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {committed, committed_deep, staged, nested, in_submodule})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_EQ(test::git_ok(root, {"status", "--porcelain", "--", committed.string(), committed_deep.string()}), "");

  // One seen young and added to git before its second look is kept too.
  const auto young = root / ("docs/" + temp(8));
  write_file(young, "in flight");
  auto first = sweep_temp_saves(root, std::nullopt, real_now_ms(), temp_save_stale_after, temp_save_walk_limit, stop);
  ASSERT_EQ(first.young.size(), 1u);
  repo.git({"add", "--", young.string()});
  const auto later = real_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(10min).count();
  EXPECT_EQ(sweep_young_temp_saves(root, first.young, later, temp_save_stale_after), 0u);
  EXPECT_TRUE(std::filesystem::exists(young));
}

TEST_F(SweepTree, AWalkStopsAtItsLimitAndAtStop) {
  for (int i = 0; i < 5; ++i) write_file(root / ("a" + std::to_string(i)), "x");
  const auto far = old_file("z/y/" + temp(1));
  auto cut = sweep_temp_saves(root, std::nullopt, real_now_ms(), temp_save_stale_after, 4, stop);
  EXPECT_TRUE(cut.cut);
  EXPECT_TRUE(std::filesystem::exists(far));
  stop = true;
  auto stopped = sweep_temp_saves(root, std::nullopt, real_now_ms(), temp_save_stale_after, temp_save_walk_limit, stop);
  EXPECT_TRUE(stopped.cut);
  EXPECT_TRUE(std::filesystem::exists(far));
}

// The service's sweep on a simulated clock whose wall time is the real
// one: the blocking pool is real, so the test drives the runtime until the
// file system shows the outcome.
struct SweepService : SweepTree {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  rt::SimClock clock{[this] { runtime.run_ready(); }, real_now_ms()};
  TempSaveSweep sweep{runtime.executor(), clock};

  bool settles_to(const std::function<bool()>& done) {
    return test::eventually([&] {
      runtime.run_ready();
      return done();
    });
  }
};

TEST_F(SweepService, AFirstUseRemovesOldOnesAtOnceAndYoungOnesOnceTheyAreOld) {
  const auto old = old_file("a/" + temp(102));
  write_file(root / ("b/" + temp(101)), "cut a moment ago");
  sweep.checkout_used("c1", root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(old); }));
  // The walk is over once the second look waits on the clock.
  ASSERT_TRUE(settles_to([&] { return clock.pending_timers() > 0; }));
  EXPECT_TRUE(std::filesystem::exists(root / ("b/" + temp(101))));
  clock.advance(temp_save_stale_after - 1s);
  runtime.run_ready();
  EXPECT_TRUE(std::filesystem::exists(root / ("b/" + temp(101))));
  clock.advance(2s);  // the file was made a moment after the clock's start
  EXPECT_TRUE(settles_to([&] { return !std::filesystem::exists(root / ("b/" + temp(101))); }));
}

TEST_F(SweepService, ACheckoutIsWalkedOncePerRunAndNotAfterStop) {
  const auto first = old_file(temp(1));
  sweep.checkout_used("c1", root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(first); }));
  const auto second = old_file(temp(2));
  sweep.checkout_used("c1", root, std::nullopt);
  test::TempDir other_dir;
  const auto other_root = std::filesystem::canonical(other_dir.path());
  write_file(other_root / temp(3), "x");
  age_by(other_root / temp(3), 10min);
  sweep.checkout_used("c2", other_root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(other_root / temp(3)); }));
  EXPECT_TRUE(std::filesystem::exists(second)) << "a checkout swept twice in one run";

  sweep.stop();
  write_file(other_root / ("x/" + temp(4)), "x");
  age_by(other_root / ("x/" + temp(4)), 10min);
  sweep.checkout_used("c3", other_root, std::nullopt);
  runtime.run_ready();
  EXPECT_TRUE(std::filesystem::exists(other_root / ("x/" + temp(4))));
  auto ended = rt::block_on(runtime, sweep.stopped());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tessarin::engine::files
