// A new worktree's git run on a frozen copy, with the real `worktrees`
// changed after the copy was made and before git wrote: pruned away, made
// a link to a folder elsewhere, or given an admin folder of the new one's
// name. Git's admin folder reaches the real `worktrees` (made again where
// pruned) under a free name, named so by the new worktree's `.git`, or the
// carry is refused naming the link and nothing is made elsewhere.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/repos/frozen_config.hpp"
#include "engine/repos/git_folder_writes.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::repos {
namespace {

namespace stdfs = std::filesystem;

// Git run as the engine runs it on a copy: GIT_COMMON_DIR names the copy.
test::GitResult git_on_copy(const stdfs::path& folder, const FrozenCommonDir& frozen,
                            const std::vector<std::string>& args) {
  ::setenv("GIT_COMMON_DIR", frozen.dir.c_str(), 1);
  auto ran = test::run_git_sync(folder, args);
  ::unsetenv("GIT_COMMON_DIR");
  return ran;
}

struct Meanwhile {
  const char* name;
  std::function<void(const stdfs::path& worktrees, const stdfs::path& elsewhere)> change;
  std::string admin;    // the admin folder's name in the real `worktrees`; empty: refused
};

TEST(GitFolderWrites, ANewAdminFolderReachesOnlyTheRealWorktreesHoweverItChangedMeanwhile) {
  const std::vector<Meanwhile> cases = {
      {"pruned away", [](const stdfs::path& w, const stdfs::path&) { stdfs::remove(w); }, "wt"},
      {"made a link elsewhere",
       [](const stdfs::path& w, const stdfs::path& elsewhere) {
         stdfs::remove(w);
         stdfs::create_directory_symlink(elsewhere, w);
       },
       ""},
      {"given the new one's name",
       [](const stdfs::path& w, const stdfs::path&) { stdfs::create_directory(w / "wt"); }, "wt1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo{"project"};
    repo.commit("a.txt", "one\n", "first");
    test::TempDir elsewhere;
    test::TempDir tmp;
    const auto common = repo.root() / ".git";
    const auto worktrees = common / "worktrees";
    stdfs::create_directory(worktrees);  // empty, as a prune of the user's finds it
    auto frozen = make_frozen_common_dir(common, test::read_file(common / "config"), tmp.path().string());
    ASSERT_TRUE(frozen) << frozen.error().message();
    const auto path = repo.parent() / "wt";
    const std::vector<std::string> args = {"worktree", "add", "--no-checkout", "-b", "tessarin/wt", "--",
                                           path.string(), "HEAD"};
    auto prepared = prepare_git_folder_writes(*frozen, args);
    ASSERT_TRUE(prepared) << prepared.error().message();
    c.change(worktrees, elsewhere.path());

    const auto added = git_on_copy(repo.root(), *frozen, args);
    EXPECT_EQ(added.status, 0) << added.err;
    auto carried = carry_git_folder_writes(*frozen, repo.root(), args);
    remove_frozen_common_dir(*frozen);
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
    if (c.admin.empty()) {
      ASSERT_FALSE(carried);
      EXPECT_NE(carried.error().chain_text().find(worktrees.string() + " is a link"), std::string::npos)
          << carried.error().chain_text();
      continue;
    }
    ASSERT_TRUE(carried) << carried.error().message();
    EXPECT_EQ(test::read_file(path / ".git"), "gitdir: " + (worktrees / c.admin).string() + "\n");
    EXPECT_FALSE(stdfs::exists(worktrees / c.admin / "locked"));
    EXPECT_EQ(test::git_ok(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "tessarin/wt");
    EXPECT_NE(repo.git({"worktree", "list", "--porcelain"}).find("worktree " + path.string()), std::string::npos);
  }
}

// A branch written through a link under `refs/heads` (or its log's folder)
// is refused before git runs, naming the link; a folder missing is git's to
// make.
TEST(GitFolderWrites, ABranchIsWrittenOnlyThroughRealFoldersOfTheCommonFolder) {
  struct Planted {
    std::string at;  // below the common folder; empty: nothing planted
    bool refused;
  };
  for (const auto& c : std::vector<Planted>{{"", false}, {"refs/heads/tessarin", true}, {"logs/refs/heads/tessarin", true}}) {
    SCOPED_TRACE(c.at);
    test::GitRepo repo{"project"};
    repo.commit("a.txt", "one\n", "first");
    test::TempDir elsewhere;
    test::TempDir tmp;
    const auto common = repo.root() / ".git";
    if (!c.at.empty()) {
      stdfs::create_directories((common / c.at).parent_path());
      stdfs::create_directory_symlink(elsewhere.path(), common / c.at);
    }
    auto frozen = make_frozen_common_dir(common, test::read_file(common / "config"), tmp.path().string());
    ASSERT_TRUE(frozen) << frozen.error().message();
    auto prepared = prepare_git_folder_writes(*frozen, {"branch", "-m", "main", "tessarin/new"});
    remove_frozen_common_dir(*frozen);
    EXPECT_EQ(!prepared, c.refused);
    if (!prepared)
      EXPECT_NE(prepared.error().chain_text().find((common / c.at).string() + " is a link"), std::string::npos)
          << prepared.error().chain_text();
  }
}

}  // namespace
}  // namespace tessarin::engine::repos
