// The projects whose own agent settings the user turned on: a run reads
// them only in such a folder or below it, or at the same place in another
// checkout of its repository, judged where its folder leads on disk; the
// choice keeps each folder once, as it lies on disk, and holds only once
// stored.
#include "engine/sessions/project_settings.hpp"

#include "engine/sessions/support.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

TEST(ProjectSettings, ReadOnlyInAChosenFolderOrBelowItWhereItLeadsOnDisk) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  const auto chosen = root / "project";
  for (const auto& folder : {chosen / "sub", root / "project2", root / "other"})
    std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(root / "other", chosen / "to-other");
  std::filesystem::create_directory_symlink(chosen, root / "other" / "to-project");
  const std::vector<std::string> folders{chosen.string()};
  struct Case {
    std::filesystem::path cwd;
    bool reads;
  };
  const Case cases[] = {
      {chosen, true},
      {chosen / "sub", true},
      {chosen / "sub" / "..", true},
      {root / "project2", false},  // shares the name's beginning only
      {root / "other", false},
      {chosen / "to-other", false},  // a link in the project leading out of it
      {root / "other" / "to-project", true},
      {chosen / "gone", false},
      {root, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    EXPECT_EQ(reads_project_settings(folders, c.cwd), c.reads);
  }
  EXPECT_FALSE(reads_project_settings({}, chosen));
}

TEST(ProjectSettings, TheChoiceKeepsEachFolderOnceAsItLiesOnDisk) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(root / "c");
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  auto set = [&](std::string path, bool enabled) {
    auto handle = rt::spawn(runtime.executor(), set_project_settings(*harnesses, {std::move(path), enabled}));
    auto out = rt::block_on(runtime, handle.join());
    if (!out) return "err: " + out.error().message();
    std::string listed;
    for (const auto& folder : *out) listed += folder.substr(root.string().size()) + " ";
    return listed;
  };
  EXPECT_EQ(set((root / "a" / "b" / "..").string(), true), "/a ");
  EXPECT_EQ(set((root / "a/").string(), true), "/a ");
  EXPECT_EQ(set((root / "c").string(), true), "/a /c ");
  EXPECT_EQ(set("a", true), "err: the project folder must be an absolute path");
  EXPECT_EQ(set((root / "none").string(), true), "err: no such folder: " + (root / "none").string());
  EXPECT_EQ(set((root / "a").string(), false), "/c ");
  // A folder gone from disk is still turned off by the name it was kept under.
  std::filesystem::remove(root / "c");
  EXPECT_EQ(set((root / "c").string(), false), "");
  EXPECT_TRUE(harnesses->prefs().project_settings.empty());
}

// Real git: a chosen repository (or a folder of it) covers its linked
// worktrees at the same place below their top, never another repository,
// nor a checkout whose `.git` names one of the chosen repository's
// worktrees without that worktree naming it back.
TEST(ProjectSettings, AChosenRepositoryCoversItsWorktreesJudgedByTheirCommonFolder) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  const auto repo = test::committed_checkout(root / "repo");
  test::write_file(repo / "app" / "src" / "keep", "x");
  test::write_file(repo / "docs" / "keep", "x");
  test::commit_all(repo, "files");
  test::git_ok(repo, {"worktree", "add", "-q", "-b", "chat", (root / "worktrees" / "chat").string()});
  const auto worktree = root / "worktrees" / "chat";
  const auto other = test::committed_checkout(root / "other");
  // A checkout that claims the chosen repository's worktree as its own.
  const auto forged = root / "forged";
  std::filesystem::create_directories(forged / "app");
  test::write_file(forged / ".git", "gitdir: " + (repo / ".git" / "worktrees" / "chat").string() + "\n");
  std::filesystem::create_directory_symlink(worktree / "app", root / "to-worktree-app");

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  auto judge = [&](std::vector<std::string> chosen, const std::filesystem::path& cwd) {
    auto handle = rt::spawn(runtime.executor(), judge_folder(std::move(chosen), cwd, rt::system_clock(),
                                                                env::Environment::from({{"PATH", "/usr/bin:/bin"}})));
    auto judged = rt::block_on(runtime, handle.join());
    EXPECT_TRUE(judged);
    return judged ? *judged : JudgedFolder{};
  };
  struct Case {
    std::string chosen;
    std::filesystem::path cwd;
    bool reads;
  };
  const Case cases[] = {
      {repo.string(), worktree, true},
      {repo.string(), worktree / "app" / "src", true},
      {(repo / "app").string(), worktree / "app" / "src", true},
      {(repo / "app").string(), worktree / "docs", false},
      {(repo / "app").string(), worktree, false},
      {worktree.string(), repo, true},  // the repository whichever checkout was chosen
      {repo.string(), other, false},
      {repo.string(), forged / "app", false},
      {repo.string(), root / "to-worktree-app", true},  // judged where it leads
      {other.string(), worktree, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + " for " + c.cwd.string());
    const auto judged = judge({c.chosen}, c.cwd);
    EXPECT_EQ(judged.project_settings, c.reads);
    EXPECT_EQ(judged.folder, std::filesystem::canonical(c.cwd)) << "the folder a program starts in is the one judged";
  }
}

// The change holds only once stored: a store that refuses it answers its
// error and leaves the folders as they were.
TEST(ProjectSettings, AChangeTheStoreRefusesIsAnsweredAndHoldsNowhere) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "a");
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  std::vector<std::vector<std::string>> stored;
  bool refuse = true;
  auto set = [&](bool enabled) {
    StoreProjectSettings store = [&](const std::vector<std::string>& folders) -> Result<void> {
      if (refuse) return fail(Error::io(EACCES));
      stored.push_back(folders);
      return {};
    };
    auto handle = rt::spawn(runtime.executor(),
                            set_project_settings(*harnesses, {(root / "a").string(), enabled}, std::move(store)));
    auto out = rt::block_on(runtime, handle.join());
    return out ? std::string("ok") : "err: " + out.error().message();
  };
  EXPECT_EQ(set(true), "err: io: Permission denied (os error 13)");
  EXPECT_TRUE(harnesses->prefs().project_settings.empty());
  refuse = false;
  EXPECT_EQ(set(true), "ok");
  EXPECT_EQ(harnesses->prefs().project_settings, std::vector<std::string>{(root / "a").string()});
  refuse = true;
  EXPECT_EQ(set(false), "err: io: Permission denied (os error 13)");
  EXPECT_EQ(harnesses->prefs().project_settings, std::vector<std::string>{(root / "a").string()})
      << "a folder turned off only in memory would come back at the next start";
  EXPECT_EQ(stored.size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
