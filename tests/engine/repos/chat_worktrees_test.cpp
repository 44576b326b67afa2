// Creating chat worktrees in real repositories.
#include "engine/repos/chat_worktrees.hpp"

#include <gtest/gtest.h>

#include "engine/repos/repo_queries.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// A repository "app" with one commit, and a context whose worktrees go
// below dir/home.
struct ChatWorktrees : RepoTest {
  GitRepo repo{"app"};
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above context and
  // default_root, which both read it. Destruction runs the other way, so the context goes before
  // its folder.
  std::unique_ptr<RepoContext> context = testing::make_context(dir.path());
  std::filesystem::path default_root = dir / "home" / ".tessarin" / "worktrees" / "app";

  // A worktree needs a commit to start from; this one is what add() names with its default base
  // "main".
  void SetUp() override { repo.commit("a.txt", "a\n"); }
  Result<CreatedWorktree> add(std::filesystem::path folder, std::string base = "main") {
    return run(add_git_worktree(*context, std::move(folder), std::move(base)));
  }
};

// Splits at the first dash, so "calm-otter" is looked up as "calm" and "otter". The npos check has
// to come first: npos + 1 wraps to 0, and the noun would then be the whole name.
bool is_worktree_name(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos) return false;
  auto adjective = name.substr(0, dash);
  auto noun = name.substr(dash + 1);
  return std::find(worktree_adjectives.begin(), worktree_adjectives.end(), adjective) != worktree_adjectives.end() &&
         std::find(worktree_nouns.begin(), worktree_nouns.end(), noun) != worktree_nouns.end();
}

TEST_F(ChatWorktrees, DefaultLayoutUnderTheHomeFolder) {
  auto created = add(repo.root());
  ASSERT_TRUE(created) << created.error().message();

  EXPECT_TRUE(is_worktree_name(created->name)) << created->name;
  EXPECT_EQ(created->repo_path, repo.root().string());
  EXPECT_EQ(created->path, (default_root / created->name).string());
  EXPECT_EQ(created->branch, "tessarin/" + created->name);
  // From here on the new folder itself is asked, so the fields returned are held against what git
  // finds on disk and not only against each other.
  EXPECT_EQ(testing::git_ok(created->path, {"branch", "--show-current"}), created->branch);
  EXPECT_EQ(testing::git_ok(created->path, {"cat-file", "-p", "HEAD:a.txt"}), "a");
  // The id is worked out again from the new path: a later lookup of that folder has to arrive at
  // the id the creation returned.
  auto checkout = run(git_root(*context, created->path));
  ASSERT_TRUE(checkout);
  EXPECT_EQ(created->checkout_id, checkout->checkout_id);

  // A second one gets another name and branch.
  auto second = add(repo.root(), created->branch);
  ASSERT_TRUE(second) << second.error().message();
  // The base was the first worktree's branch, which is checked out there. Git allows that because
  // it is only the starting point of a new branch. The branch is built from the name, so a new
  // name also means a new branch.
  EXPECT_NE(second->name, created->name);
}

TEST_F(ChatWorktrees, OverrideWinsOverCustomFolder) {
  // Replaces the fixture's context with one that has an override folder. The custom folder is set
  // as well, so both compete for the same worktree.
  context = testing::make_context(dir.path(), "device-1", (dir / "env-wt").string());
  context->worktree_settings.update([&](WorktreeSettings& s) { s = {true, (dir / "custom").string()}; });
  auto created = add(repo.root());
  ASSERT_TRUE(created) << created.error().message();
  // The override replaces only the root; the level named after the repository stays, giving
  // env-wt/app/<name>.
  EXPECT_EQ(std::filesystem::path(created->path).parent_path(), dir / "env-wt" / "app");
  EXPECT_FALSE(std::filesystem::exists(dir / "custom"));
}

TEST_F(ChatWorktrees, WorktreesInsideTheRepositoryAreRefused) {
  const std::string message = "Worktrees for app would be created inside the repository at " + repo.root().string() +
                              ". Choose a different worktree location in Settings.";
  // The repository's parent: the root for "app" is the repository itself.
  // A folder inside that does not exist yet is judged where it would be.
  for (const auto& folder : {repo.parent(), repo.root() / "wt", repo.root() / ".." / "app" / "later"}) {
    // The repository's name is added to each folder before it is judged: the parent gives the
    // repository itself, "wt" gives wt/app inside it, and "../app/later" comes back into it once
    // the dots are resolved.
    context->worktree_settings.update([&](WorktreeSettings& s) { s = {true, folder.string()}; });
    auto refused = add(repo.root());
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error().message(), message);
  }
  // The refusal has to come before any folder is made, or a refused call would leave litter in the
  // user's repository.
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "wt"));
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "later"));
}

TEST_F(ChatWorktrees, TakenNamesAreSkippedAndExhaustionIsReported) {
  auto& root = default_root;
  // Every name but one is a folder already; the branch of the last one is
  // taken on a remote.
  for (auto adjective : worktree_adjectives)
    for (auto noun : worktree_nouns) {
      auto name = std::string(adjective) + "-" + std::string(noun);
      // "calm-otter" has to be a pair from the two lists. Otherwise every name would be taken by a
      // folder, and the branch check would not be reached.
      if (name == "calm-otter") continue;
      std::filesystem::create_directories(root / name);
    }
  // Writes the remote-tracking ref directly, so no remote has to be set up or fetched. The one
  // name without a folder is then taken by its branch.
  repo.git({"update-ref", "refs/remotes/origin/tessarin/calm-otter", "HEAD"});
  auto refused = add(repo.root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not allocate a worktree name");
  EXPECT_FALSE(std::filesystem::exists(root / "calm-otter"));
}

TEST_F(ChatWorktrees, GitRefusalIsPassedOnAndNothingIsUndone) {
  auto refused = add(repo.root(), "no-such-base");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("git: ")) << refused.error().message();
  // Only the quoted base is looked for, as the rest of the sentence is git's own wording.
  EXPECT_NE(refused.error().message().find("'no-such-base'"), std::string::npos) << refused.error().message();
  // The root is made before git runs and stays after the refusal.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home" / ".tessarin" / "worktrees" / "app"));
}

TEST_F(ChatWorktrees, RootCreationFailureIsAnIoError) {
  // A plain file stands where a folder is needed, so making worktrees/app below it fails with
  // ENOTDIR, which is error 20 in the message expected below.
  testing::write_file(dir / "home" / ".tessarin" / "worktrees", "a file, not a folder");
  auto refused = add(repo.root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io: Not a directory (os error 20)");
}

TEST_F(ChatWorktrees, AFolderWithoutANameUsesRepo) {
  std::filesystem::create_directories(repo.root() / "sub");
  // ".." has no name of its own; the worktree must not land beside the root.
  auto created = add(repo.root() / "sub" / "..");
  ASSERT_TRUE(created) << created.error().message();
  // Taken literally, the last part ".." would turn worktrees/.. into .tessarin, one level above
  // the root. The fixed name "repo" keeps the worktree below it.
  EXPECT_EQ(std::filesystem::path(created->path).parent_path(), dir / "home" / ".tessarin" / "worktrees" / "repo");
}

// The worktree is made of the checkout the bound check read, whatever `.git`
// came into the folder since: the other repository gains no worktree.
TEST_F(ChatWorktrees, TheWorktreeIsOfTheCheckoutTheBoundCheckRead) {
  GitRepo other{"other"};
  other.commit("o.txt", "o\n");
  const auto folder = repo.root() / "sub";
  // A ".git" file with a gitdir line makes its folder a checkout of the repository it points to.
  // Git's own discovery from "sub" would therefore stop here and find "other", not "app".
  testing::write_file(folder / ".git", "gitdir: " + (other.root() / ".git").string() + "\n");
  // Git prints resolved paths, so the root is resolved too; a temporary folder reached through a
  // link would otherwise fail the comparison below.
  const auto root = std::filesystem::canonical(repo.root());
  // The findings as they stood before the ".git" file counted: "sub" belongs to the checkout at
  // root, whose common folder is root/.git.
  const api::DoorFindings judged{{api::NamedPlace{folder.string(), api::DiskPlace{root, root / ".git"}}}, {}};
  auto created = run(add_git_worktree(*context, folder, "main", judged));
  ASSERT_TRUE(created) << created.error().message();
  // In a linked worktree the common folder is the .git of the repository it was made from, so this
  // tells "app" from "other" directly.
  EXPECT_EQ(testing::git_ok(created->path, {"rev-parse", "--path-format=absolute", "--git-common-dir"}),
            (root / ".git").string());
  EXPECT_EQ(testing::git_ok(created->path, {"cat-file", "-p", "HEAD:a.txt"}), "a");
  // The porcelain list names each worktree's branch, so a worktree made in "other" would show up
  // as refs/heads/tessarin/ and a name.
  EXPECT_EQ(testing::git_ok(other.root(), {"worktree", "list", "--porcelain"}).find("tessarin/"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::repos
