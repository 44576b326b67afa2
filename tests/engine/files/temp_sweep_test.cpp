// The sweep of the temporaries that cut saves leave in a checkout: only
// old regular files of the save's name go, wherever they lie in the tree
// (never in .git or the engine's data folder, never through a link, never
// a cut rename's entry); young ones go at a second look once old enough,
// on the service's clock; a checkout is walked once per run.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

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
  const auto top = old_file(".tessarin-save-1.tmp");
  const auto deep = old_file("src/a/b/c/.tessarin-save-2.tmp");
  const auto ignored = old_file("node_modules/x/.tessarin-save-3.tmp");
  // Kept: a young one, other names, a cut rename's entry, what lies in git's
  // folder or the data folder, a folder or a link of the save's name.
  write_file(root / "src/.tessarin-save-young.tmp", "in flight");
  const auto other_suffix = old_file(".tessarin-save-4.txt");
  const auto renamed = old_file("docs/.tessarin-rename-5.tmp", "the user's file");
  const auto in_git = old_file(".git/.tessarin-save-6.tmp");
  const auto in_data = old_file("data/.tessarin-save-7.tmp");
  const auto data_open = old_file("data/worktrees/w/.tessarin-save-8.tmp");
  std::filesystem::create_directories(root / "dir/.tessarin-save-9.tmp");
  age_by(root / "dir/.tessarin-save-9.tmp", 10min);
  write_file(dir.path() / "outside.txt", "target");
  std::filesystem::create_symlink(dir.path() / "outside.txt", root / ".tessarin-save-link.tmp");
  age_by(root / ".tessarin-save-link.tmp", 10min);
  const auto fence = DataFolderFence::of(root / "data");

  auto result = sweep_temp_saves(root, fence, real_now_ms(), temp_save_stale_after, temp_save_walk_limit, stop);

  EXPECT_EQ(result.removed, 3u);
  EXPECT_FALSE(result.cut);
  for (const auto& gone : {top, deep, ignored}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {other_suffix, renamed, in_git, in_data, data_open, root / "dir/.tessarin-save-9.tmp"})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(root / ".tessarin-save-link.tmp"));
  EXPECT_EQ(test::read_file(dir.path() / "outside.txt"), "target");
  ASSERT_EQ(result.young.size(), 1u);
  EXPECT_EQ(result.young[0].names, (std::vector<std::string>{"src", ".tessarin-save-young.tmp"}));

  // The second look spares one that changed meanwhile (a writer is at it).
  const auto later = real_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(10min).count();
  auto changed = result.young;
  changed[0].modified.tv_sec -= 1;
  EXPECT_EQ(sweep_young_temp_saves(root, changed, later, temp_save_stale_after), 0u);
  EXPECT_TRUE(std::filesystem::exists(root / "src/.tessarin-save-young.tmp"));
  EXPECT_EQ(sweep_young_temp_saves(root, result.young, later, temp_save_stale_after), 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "src/.tessarin-save-young.tmp"));
}

TEST_F(SweepTree, AWalkStopsAtItsLimitAndAtStop) {
  for (int i = 0; i < 5; ++i) write_file(root / ("a" + std::to_string(i)), "x");
  const auto far = old_file("z/y/.tessarin-save-1.tmp");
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
  const auto old = old_file("a/.tessarin-save-old.tmp");
  write_file(root / "b/.tessarin-save-young.tmp", "cut a moment ago");
  sweep.checkout_used("c1", root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(old); }));
  // The walk is over once the second look waits on the clock.
  ASSERT_TRUE(settles_to([&] { return clock.pending_timers() > 0; }));
  EXPECT_TRUE(std::filesystem::exists(root / "b/.tessarin-save-young.tmp"));
  clock.advance(temp_save_stale_after - 1s);
  runtime.run_ready();
  EXPECT_TRUE(std::filesystem::exists(root / "b/.tessarin-save-young.tmp"));
  clock.advance(2s);  // the file was made a moment after the clock's start
  EXPECT_TRUE(settles_to([&] { return !std::filesystem::exists(root / "b/.tessarin-save-young.tmp"); }));
}

TEST_F(SweepService, ACheckoutIsWalkedOncePerRunAndNotAfterStop) {
  const auto first = old_file(".tessarin-save-1.tmp");
  sweep.checkout_used("c1", root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(first); }));
  const auto second = old_file(".tessarin-save-2.tmp");
  sweep.checkout_used("c1", root, std::nullopt);
  test::TempDir other_dir;
  const auto other_root = std::filesystem::canonical(other_dir.path());
  write_file(other_root / ".tessarin-save-3.tmp", "x");
  age_by(other_root / ".tessarin-save-3.tmp", 10min);
  sweep.checkout_used("c2", other_root, std::nullopt);
  ASSERT_TRUE(settles_to([&] { return !std::filesystem::exists(other_root / ".tessarin-save-3.tmp"); }));
  EXPECT_TRUE(std::filesystem::exists(second)) << "a checkout swept twice in one run";

  sweep.stop();
  write_file(other_root / "x/.tessarin-save-4.tmp", "x");
  age_by(other_root / "x/.tessarin-save-4.tmp", 10min);
  sweep.checkout_used("c3", other_root, std::nullopt);
  runtime.run_ready();
  EXPECT_TRUE(std::filesystem::exists(other_root / "x/.tessarin-save-4.tmp"));
  auto ended = rt::block_on(runtime, sweep.stopped());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tessarin::engine::files
