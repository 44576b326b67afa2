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

// A project with one commit, a folder elsewhere, and a temporary folder
// for the copy.
struct Project {
  test::GitRepo repo{"project"};
  test::TempDir elsewhere;
  test::TempDir tmp;
  stdfs::path common = repo.root() / ".git";

  Project() { repo.commit("a.txt", "one\n", "first"); }
  Result<FrozenCommonDir> copy() const {
    return make_frozen_common_dir(common, test::read_file(common / "config"), tmp.path().string());
  }
};

struct Meanwhile {
  const char* name;
  std::function<void(const stdfs::path& worktrees, const stdfs::path& elsewhere)> change;
  bool placed;  // else refused
};

TEST(GitFolderWrites, ANewAdminFolderReachesOnlyTheRealWorktreesHoweverItChangedMeanwhile) {
  const std::vector<Meanwhile> cases = {
      {"pruned away", [](const stdfs::path& w, const stdfs::path&) { stdfs::remove(w); }, true},
      {"made a link elsewhere",
       [](const stdfs::path& w, const stdfs::path& elsewhere) {
         stdfs::remove(w);
         stdfs::create_directory_symlink(elsewhere, w);
       },
       false},
      {"given the new one's name",
       [](const stdfs::path& w, const stdfs::path&) { stdfs::create_directory(w / "wt"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Project p;
    const auto& repo = p.repo;
    const auto worktrees = p.common / "worktrees";
    stdfs::create_directory(worktrees);  // empty, as a prune of the user's finds it
    auto frozen = p.copy();
    ASSERT_TRUE(frozen) << frozen.error().message();
    const auto path = repo.parent() / "wt";
    const std::vector<std::string> args = {"worktree", "add", "--no-checkout", "-b", "tessarin/wt", "--",
                                           path.string(), "HEAD"};
    auto prepared = prepare_git_folder_writes(*frozen, args);
    ASSERT_TRUE(prepared) << prepared.error().message();
    c.change(worktrees, p.elsewhere.path());

    const auto added = git_on_copy(repo.root(), *frozen, args);
    EXPECT_EQ(added.status, 0) << added.err;
    auto carried = carry_git_folder_writes(*frozen, repo.root(), args);
    remove_frozen_common_dir(*frozen);
    EXPECT_TRUE(stdfs::is_empty(p.elsewhere.path()));
    if (!c.placed) {
      ASSERT_FALSE(carried);
      EXPECT_NE(carried.error().chain_text().find(worktrees.string() + " is a link"), std::string::npos)
          << carried.error().chain_text();
      continue;
    }
    ASSERT_TRUE(carried) << carried.error().message();
    // Under a name of its own, never one a prune may still be removing.
    const auto marker = test::read_file(path / ".git");
    const auto prefix = "gitdir: " + (worktrees / "wt-").string();
    ASSERT_TRUE(marker.starts_with(prefix) && marker.ends_with("\n")) << marker;
    const stdfs::path admin = marker.substr(8, marker.size() - 9);
    EXPECT_EQ(test::read_file(admin / "gitdir"), (path / ".git").string() + "\n");
    EXPECT_FALSE(stdfs::exists(admin / "locked"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(worktrees)) ++entries;
    EXPECT_EQ(entries, stdfs::exists(worktrees / "wt") ? 2u : 1u);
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
    const Project p;
    const auto& common = p.common;
    if (!c.at.empty()) {
      stdfs::create_directories((common / c.at).parent_path());
      stdfs::create_directory_symlink(p.elsewhere.path(), common / c.at);
    }
    auto frozen = p.copy();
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
