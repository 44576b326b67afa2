// The live watch of a checkout: the folder limit, and which file events
// nudge the publisher (through a bridge the test applies itself).
#include <atomic>
#include <fstream>
#include <thread>

#include "diffs_support.hpp"
#include "engine/diffs/live_watch.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

TEST(LiveWatch, TreesOfMoreThan8000FoldersAreTooLarge) {
  TempDir dir;
  // 80 folders of 99 folders each: 8,000 in all.
  for (int top = 0; top < 80; ++top)
    for (int sub = 0; sub < 99; ++sub)
      std::filesystem::create_directories(dir / ("d" + std::to_string(top)) / std::to_string(sub));
  EXPECT_FALSE(tree_too_large(dir.path()));
  std::filesystem::create_directories(dir / "one-more");
  EXPECT_TRUE(tree_too_large(dir.path()));
  // A link to a folder is neither counted nor followed.
  TempDir small;
  std::filesystem::create_directory_symlink(dir.path(), small / "link");
  EXPECT_FALSE(tree_too_large(small.path()));
}

TEST(LiveWatch, WritesNudgeAndReadsDoNot) {
  TempDir dir;
  write_file(dir / "a.txt", "a\n");
  auto bridge = files::FsWatchBridge::create({.batch_thread = false, .clock = rt::system_clock()});
  std::atomic<int> nudges = 0;
  auto handle = bridge_tree_watch(bridge)(dir.path(), dir / ".git", [&] { ++nudges; });
  bridge->apply();
  auto settle = [] { std::this_thread::sleep_for(200ms); };
  settle();
  nudges = 0;  // the rescan that opens coverage
  (void)read_file(dir / "a.txt");
  settle();
  EXPECT_EQ(nudges.load(), 0);
  write_file(dir / "a.txt", "b\n");
  for (int i = 0; i < 50 && nudges.load() == 0; ++i) settle();
  EXPECT_GT(nudges.load(), 0);
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
