// The live watch of a checkout: the folder limit, which file events nudge
// the publisher, and which folders of a git folder it watches (through a
// bridge the test applies itself).
#include <algorithm>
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

// A checkout with a submodule whose name holds a slash, and an LFS store:
// the git folder is watched through its own entries, `info`, its refs and
// each submodule's git folder and refs, never through its objects or LFS
// files (nor the submodule's).
TEST(LiveWatch, TheGitFolderIsWatchedThroughWhatAltersTheDiff) {
  test::GitRepo library("library");
  library.commit("lib.txt", "lib\n");
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", "--name", "libs/one",
            library.root().string(), "sub"});
  repo.git({"commit", "-q", "-m", "the submodule"});
  const auto root = std::filesystem::canonical(repo.root());
  const auto git = root / ".git";
  const auto module = git / "modules" / "libs" / "one";
  ASSERT_TRUE(std::filesystem::exists(module / "HEAD"));
  std::filesystem::create_directories(git / "lfs" / "objects" / "ab" / "cd");

  auto bridge = files::FsWatchBridge::create({.batch_thread = false, .clock = rt::system_clock()});
  auto handle = bridge_tree_watch(bridge)(root, git, [] {});
  bridge->apply();
  const auto roots = bridge->watched_roots();
  auto watched = [&](const std::filesystem::path& folder, bool recursive) {
    return std::ranges::find(roots, std::pair{folder, recursive}) != roots.end();
  };
  EXPECT_TRUE(watched(root, true));
  EXPECT_TRUE(watched(git, false));
  EXPECT_TRUE(watched(git / "info", false));
  EXPECT_TRUE(watched(git / "refs", true));
  EXPECT_TRUE(watched(module, false));
  EXPECT_TRUE(watched(module / "refs", true));
  for (const auto& [folder, recursive] : roots) {
    if (folder == root) continue;  // the work tree, its git folder left out
    for (const auto& store : {git / "objects", git / "lfs", module / "objects"})
      EXPECT_FALSE(files::lies_under(store, folder) && (recursive || folder == store)) << folder << " holds " << store;
  }
}

// A linked worktree: its own git folder (HEAD, index) and the common
// folder's entries, `info` and refs.
TEST(LiveWatch, ALinkedWorktreeIsWatchedThroughItsOwnGitFolderAndTheCommonOne) {
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  repo.git({"worktree", "add", "-q", (repo.parent() / "linked").string()});
  const auto linked = std::filesystem::canonical(repo.parent() / "linked");
  const auto common = std::filesystem::canonical(repo.root() / ".git");
  const auto own = common / "worktrees" / "linked";
  ASSERT_TRUE(std::filesystem::exists(own / "HEAD"));

  auto bridge = files::FsWatchBridge::create({.batch_thread = false, .clock = rt::system_clock()});
  auto handle = bridge_tree_watch(bridge)(linked, own, [] {});
  bridge->apply();
  const auto roots = bridge->watched_roots();
  for (const auto& [folder, recursive] : std::vector<std::pair<std::filesystem::path, bool>>{
           {linked, true}, {own, false}, {common, false}, {common / "info", false}, {common / "refs", true}})
    EXPECT_NE(std::ranges::find(roots, std::pair{folder, recursive}), roots.end()) << folder;
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
