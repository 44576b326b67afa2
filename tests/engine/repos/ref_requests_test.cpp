// ListRefs, SwitchRef and FetchAll against real repositories and a bare
// remote on disk.
#include "engine/repos/ref_requests.hpp"

#include <gtest/gtest.h>

#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

TEST(WorktreeBranches, LinkedWorktreesOnly) {
  auto table = worktree_branches(
      "worktree /main\nHEAD aaa\nbranch refs/heads/main\n\n"
      "worktree /w/detached\nHEAD bbb\ndetached\n\n"
      "worktree /w/with space\nHEAD ccc\nbranch refs/heads/feature/x\n\n"
      "worktree /w/bare\nbare\n");
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"feature/x", "/w/with space"}}));
}

using RefRequests = RepoTest;

// A clone of a remote with main and remote-only, plus a local feature branch
// checked out in a linked worktree.
struct RefRepo {
  GitRepo origin{"origin"};
  TempDir dir;
  std::filesystem::path clone;
  RefRepo() {
    origin.commit("a.txt", "a\n");
    origin.git({"branch", "remote-only"});
    clone = dir / "clone";
    origin.git({"clone", "-q", origin.root().string(), clone.string()});
    testing::git_ok(clone, {"config", "user.name", "T"});
    testing::git_ok(clone, {"config", "user.email", "t@x"});
  }
};

TEST_F(RefRequests, BranchesWithCurrentAndWorktrees) {
  RefRepo r;
  testing::git_ok(r.clone, {"branch", "feature"});
  auto linked = r.dir / "linked";
  testing::git_ok(r.clone, {"worktree", "add", "-q", linked.string(), "feature"});
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());
  auto refs = run(list_refs(*context, r.clone.string()));
  ASSERT_TRUE(refs) << refs.error().message();
  auto real_linked = std::filesystem::canonical(linked).string();
  EXPECT_EQ(*refs, (std::vector<api::BranchEntry>{{"main", true, std::nullopt},
                                                  {"feature", false, real_linked},
                                                  {"remote-only", false, std::nullopt}}));
  // From inside the linked worktree: its branch is current and carries it.
  refs = run(list_refs(*context, linked.string()));
  ASSERT_TRUE(refs);
  EXPECT_EQ((*refs)[1], (api::BranchEntry{"feature", true, real_linked}));
  EXPECT_FALSE((*refs)[0].current);
  auto not_repo = run(list_refs(*context, ctx_dir.path().string()));
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().message().starts_with("git: "));
}

TEST_F(RefRequests, SwitchLocalRemoteTagAndRefused) {
  RefRepo r;
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());
  auto tracked = run(switch_ref(*context, {r.clone.string(), "remote-only"}));
  ASSERT_TRUE(tracked) << tracked.error().message();
  EXPECT_EQ(*tracked, "remote-only");
  EXPECT_EQ(testing::git_ok(r.clone, {"rev-parse", "--abbrev-ref", "remote-only@{upstream}"}), "origin/remote-only");
  // main exists locally and on origin: the local one, no new branch.
  EXPECT_EQ(run(switch_ref(*context, {r.clone.string(), "main"})), "main");
  testing::git_ok(r.clone, {"tag", "v1"});
  EXPECT_EQ(run(switch_ref(*context, {r.clone.string(), "v1"})), "");
  auto sha = testing::git_ok(r.clone, {"rev-parse", "HEAD"});
  EXPECT_EQ(run(switch_ref(*context, {r.clone.string(), sha})), "");

  // A name beginning with "-" is refused before git runs.
  auto dash = run(switch_ref(*context, {r.clone.string(), "--orphan=x"}));
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().message(), "refusing the git name \"--orphan=x\": it begins with \"-\"");
  auto unknown = run(switch_ref(*context, {r.clone.string(), "nope"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("git: ")) << unknown.error().message();
}

TEST_F(RefRequests, SwitchNeverTakesTheRefForAPathAndKeepsADirtyTree) {
  RefRepo r;
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());
  // A tracked file named like a ref that does not exist as a branch: a
  // checkout that took it for a path would throw its changes away.
  testing::write_file(r.clone / "release", "committed\n");
  testing::git_ok(r.clone, {"add", "release"});
  testing::git_ok(r.clone, {"commit", "-q", "-m", "release file"});
  testing::write_file(r.clone / "release", "uncommitted work\n");
  auto as_path = run(switch_ref(*context, {r.clone.string(), "release"}));
  ASSERT_FALSE(as_path);
  EXPECT_EQ(::tessarin::test::read_file(r.clone / "release"), "uncommitted work\n");

  // A dirty tree that the switch would overwrite: git refuses, nothing lost.
  testing::git_ok(r.clone, {"checkout", "-q", "-b", "other"});
  testing::write_file(r.clone / "a.txt", "other\n");
  testing::git_ok(r.clone, {"commit", "-q", "-am", "other"});
  testing::write_file(r.clone / "a.txt", "dirty\n");
  auto refused = run(switch_ref(*context, {r.clone.string(), "main"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("git: ")) << refused.error().message();
  EXPECT_EQ(::tessarin::test::read_file(r.clone / "a.txt"), "dirty\n");
  EXPECT_EQ(testing::git_ok(r.clone, {"branch", "--show-current"}), "other");
}

// The user's rebase stopped at `edit`, then the user's merge stopped before
// its commit: git's own switch refuses, in its words, and the operation then
// ends as git alone would end it.
TEST_F(RefRequests, SwitchIsRefusedWhileTheUsersRebaseOrMergeIsUnderWay) {
  RefRepo r;
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());
  auto git = [&](std::vector<std::string> args) { return testing::git_ok(r.clone, args); };
  auto exists = [&](const std::string& name) {
    return std::filesystem::exists(git({"rev-parse", "--path-format=absolute", "--git-path", name}));
  };
  testing::write_file(r.clone / "b.txt", "b\n");
  git({"add", "b.txt"});
  git({"commit", "-q", "-m", "b"});
  testing::write_file(r.clone / "c.txt", "c\n");
  git({"add", "c.txt"});
  git({"commit", "-q", "-m", "c"});
  git({"branch", "other", "HEAD~2"});
  const auto main_tip = git({"rev-parse", "main"});
  const auto other_tip = git({"rev-parse", "other"});

  git({"-c", "sequence.editor=sed -i 1s/^pick/edit/", "rebase", "-q", "-i", "HEAD~2"});
  ASSERT_TRUE(exists("rebase-merge"));
  const auto stopped_at = git({"rev-parse", "HEAD"});
  auto refused = run(switch_ref(*context, {r.clone.string(), "other"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("cannot switch branch while rebasing"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(git({"rev-parse", "HEAD"}), stopped_at);
  EXPECT_TRUE(exists("rebase-merge"));
  EXPECT_EQ(git({"rev-parse", "other"}), other_tip);
  git({"-c", "core.editor=true", "rebase", "--continue"});
  EXPECT_FALSE(exists("rebase-merge"));
  EXPECT_EQ(git({"branch", "--show-current"}), "main");
  EXPECT_EQ(git({"rev-parse", "main"}), main_tip);

  git({"checkout", "-q", "-b", "feature", "other"});
  testing::write_file(r.clone / "z.txt", "z\n");
  git({"add", "z.txt"});
  git({"commit", "-q", "-m", "z"});
  const auto feature_tip = git({"rev-parse", "feature"});
  git({"merge", "-q", "--no-commit", "--no-ff", "main"});
  ASSERT_TRUE(exists("MERGE_HEAD"));
  refused = run(switch_ref(*context, {r.clone.string(), "other"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("cannot switch branch while merging"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(exists("MERGE_HEAD"));
  EXPECT_TRUE(exists("MERGE_MSG"));
  EXPECT_EQ(git({"branch", "--show-current"}), "feature");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "b.txt\nc.txt");
  git({"-c", "core.editor=true", "commit", "-q", "--no-edit"});
  EXPECT_EQ(git({"rev-parse", "HEAD^1"}), feature_tip);
  EXPECT_EQ(git({"rev-parse", "HEAD^2"}), main_tip);
  EXPECT_EQ(git({"branch", "--show-current"}), "feature");
}

// A folder of the clone into which a `.git` naming another repository
// came after the bound check read it: the refs listed and switched are
// still the judged checkout's, and the other repository is left as it was.
TEST_F(RefRequests, ListAndSwitchWorkInTheCheckoutTheBoundCheckRead) {
  RefRepo r;
  GitRepo other{"other"};
  other.commit("o.txt", "o\n");
  other.git({"branch", "outside-only"});
  const auto other_branch = testing::git_ok(other.root(), {"branch", "--show-current"});
  const auto folder = r.clone / "sub";
  testing::write_file(folder / ".git", "gitdir: " + (other.root() / ".git").string() + "\n");
  const auto clone = std::filesystem::canonical(r.clone);
  const api::DoorFindings judged{{api::NamedPlace{folder.string(), api::DiskPlace{clone, clone / ".git"}}}, {}};
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());

  auto refs = run(list_refs(*context, folder.string(), judged));
  ASSERT_TRUE(refs) << refs.error().message();
  std::vector<std::string> names;
  for (const auto& entry : *refs) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "remote-only"}));

  EXPECT_FALSE(run(switch_ref(*context, {folder.string(), "outside-only"}, judged)));
  auto tracked = run(switch_ref(*context, {folder.string(), "remote-only"}, judged));
  ASSERT_TRUE(tracked) << tracked.error().message();
  EXPECT_EQ(*tracked, "remote-only");
  EXPECT_EQ(testing::git_ok(r.clone, {"branch", "--show-current"}), "remote-only");
  EXPECT_EQ(testing::git_ok(other.root(), {"branch", "--show-current"}), other_branch);

  // Read now, that `.git` makes the folder the plain folder it is.
  auto unjudged = run(list_refs(*context, folder.string()));
  ASSERT_FALSE(unjudged);
  EXPECT_TRUE(unjudged.error().message().starts_with("git: ")) << unjudged.error().message();
}

TEST_F(RefRequests, FetchAll) {
  RefRepo r;
  TempDir ctx_dir;
  auto context = testing::make_context(ctx_dir.path());
  auto fresh = r.origin.commit("b.txt", "b\n");
  ASSERT_TRUE(run(fetch_all(*context, r.clone.string())));
  EXPECT_EQ(testing::git_ok(r.clone, {"rev-parse", "origin/main"}), fresh);
  testing::git_ok(r.clone, {"remote", "set-url", "origin", (ctx_dir / "missing").string()});
  auto failed = run(fetch_all(*context, r.clone.string()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("git: ")) << failed.error().message();
}

}  // namespace
}  // namespace tessarin::engine::repos
