// Workspace target resolution against real git repositories and a real
// registry replica: shapes, devices, checkouts and worktrees, chat folders.
#include <gtest/gtest.h>

#include "engine/dispatch/method_table.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/repos/find_checkout.hpp"
#include "engine/repos/repo_queries.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::FilesTest;
using testing::GitRepo;
using testing::outcome_text;
using testing::write_file;

TEST_F(FilesTest, TargetShapeIsCheckedBeforeAnyRowIsRead) {
  add_chat("c1", "/tmp");
  struct Case {
    api::WorkspaceTarget target;
    std::string expected;
  } cases[] = {
      {{}, "Invalid: workspace target needs exactly one of chatId or spaceId"},
      {{.chat_id = "c1", .space_id = "s1", .checkout_path = {}},
       "Invalid: workspace target needs exactly one of chatId or spaceId"},
      {{.chat_id = "c1", .space_id = {}, .checkout_path = "/tmp"}, "Invalid: checkoutPath applies only to a space target"},
      {{.chat_id = {}, .space_id = "missing", .checkout_path = {}}, "NotFound: space not found"},
      {{.chat_id = "missing", .space_id = {}, .checkout_path = {}}, "NotFound: chat not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(resolve(c.target)), c.expected);
}

TEST_F(FilesTest, SpaceResolvesToItsCheckoutsOnly) {
  GitRepo repo;
  repo.commit("a.txt", "a");
  auto worktree = repo.parent() / "wt one";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/x", worktree.string()});
  std::filesystem::create_symlink(worktree, repo.parent() / "link");
  std::filesystem::create_directories(worktree / "inner");
  add_space("s1", repo.root());

  auto root = resolve_space("s1");
  ASSERT_TRUE(root) << outcome_text(root);
  EXPECT_EQ(root->root, std::filesystem::canonical(repo.root()));
  EXPECT_EQ(root->checkout_id.size(), 64u);

  auto wt = resolve_space("s1", (repo.parent() / "link").string());
  ASSERT_TRUE(wt) << outcome_text(wt);
  EXPECT_EQ(wt->root, std::filesystem::canonical(worktree));
  EXPECT_NE(wt->checkout_id, root->checkout_id);

  EXPECT_EQ(outcome_text(resolve_space("s1", (worktree / "inner").string())),
            "Invalid: checkoutPath is not a workspace checkout");
  EXPECT_EQ(outcome_text(resolve_space("s1", "/")), "Invalid: checkoutPath is not a workspace checkout");
}

TEST_F(FilesTest, PlainFolderSpaceHasAStableDeviceBoundId) {
  auto folder = dir / "plain";
  std::filesystem::create_directories(folder);
  add_space("s1", folder);
  auto a = resolve_space("s1");
  auto b = resolve_space("s1");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->checkout_id.starts_with("folder-"));
  EXPECT_EQ(a->checkout_id, b->checkout_id);
  EXPECT_EQ(a->checkout_id, plain_folder_checkout_id(testing::test_device, std::filesystem::canonical(folder)));
  EXPECT_NE(a->checkout_id, plain_folder_checkout_id("dev-b", std::filesystem::canonical(folder)));
}

TEST_F(FilesTest, OtherDevicesAreRefusedUnlessASpaceOverrideIsSet) {
  auto folder = dir / "plain";
  std::filesystem::create_directories(folder);
  add_space("s1", "/elsewhere", "dev-b");
  add_chat("c1", "/elsewhere", std::nullopt, "dev-b");
  add_chat("c2", "/elsewhere", "s1");
  EXPECT_EQ(outcome_text(resolve_space("s1")), "Outside: space belongs to another device");
  EXPECT_EQ(outcome_text(resolve_chat("c1")), "Outside: chat belongs to another device");
  EXPECT_EQ(outcome_text(resolve_chat("c2")), "Outside: chat space belongs to another device");
  context.space_folder_override = folder;
  auto space = resolve_space("s1");
  ASSERT_TRUE(space) << outcome_text(space);
  EXPECT_EQ(space->root, std::filesystem::canonical(folder));
  EXPECT_EQ(outcome_text(resolve_chat("c1")), "Outside: chat belongs to another device");
}

TEST_F(FilesTest, ChatFolders) {
  GitRepo repo;
  repo.commit("a.txt", "a");
  add_space("s1", repo.root());
  std::filesystem::create_directories(repo.root() / "sub");
  write_file(dir / "file.txt", "x");
  add_chat("in-space", repo.root().string() + "/", "s1");
  add_chat("sub-of-space", (repo.root() / "sub").string(), "s1");
  add_chat("no-cwd", std::nullopt, "s1");
  add_chat("relative", "some/where");
  add_chat("a-file", (dir / "file.txt").string());
  add_chat("scratch", "~/.tessarin/scratch/abc");
  add_chat("gone-space", "/x", "s-missing");

  auto in_space = resolve_chat("in-space");
  ASSERT_TRUE(in_space) << outcome_text(in_space);
  EXPECT_EQ(in_space->root, std::filesystem::canonical(repo.root()));
  EXPECT_EQ(outcome_text(resolve_chat("sub-of-space")), "Outside: chat folder is not a workspace checkout");
  EXPECT_EQ(outcome_text(resolve_chat("no-cwd")), "NotFound: chat has no workspace folder");
  EXPECT_EQ(outcome_text(resolve_chat("gone-space")), "NotFound: chat workspace space not found");
  EXPECT_EQ(outcome_text(resolve_chat("relative")), "Invalid: chat folder must be absolute");
  EXPECT_EQ(outcome_text(resolve_chat("a-file")), "Invalid: chat folder is not a directory");
  auto scratch = resolve_chat("scratch");
  ASSERT_TRUE(scratch) << outcome_text(scratch);
  EXPECT_EQ(scratch->root, std::filesystem::canonical(dir / "data" / "scratch" / "abc"));
  EXPECT_TRUE(scratch->checkout_id.starts_with("folder-"));
}

// A space folder (or a chat's) inside an ordinary repository is served as
// that repository's checkout, from its top level, whether the folder is the
// top level or lies below it (a package of a larger repository); a `.git`
// that names another work tree is served as the plain folder it is, never
// as the work tree git names.
TEST_F(FilesTest, AnOrdinaryRepositorysTopLevelIsTheRootAndAMovedWorkTreeNever) {
  auto elsewhere = dir / "elsewhere";
  write_file(elsewhere / "secret.txt", "secret");
  GitRepo moved("moved");
  moved.commit("a.txt", "a");
  moved.git({"config", "core.worktree", elsewhere.string()});
  GitRepo outer("outer");
  outer.commit("dotfile", "x");
  auto inner = outer.root() / "project";
  write_file(inner / "b.txt", "b");
  GitRepo plain;
  plain.commit("c.txt", "c");
  add_space("s-moved", moved.root());
  add_space("s-inner", inner);
  add_space("s-plain", plain.root());
  add_chat("c-moved", moved.root().string(), "s-moved");
  add_chat("c-inner", inner.string(), "s-inner");

  // `checkout`: git's checkout of that root; else the plain folder.
  struct Case {
    FileResult<ResolvedWorkspace> resolved;
    std::filesystem::path root;
    bool checkout;
  };
  for (auto& c : std::vector<Case>{{resolve_space("s-moved"), moved.root(), false},
                                   {resolve_chat("c-moved"), moved.root(), false},
                                   {resolve_space("s-inner"), outer.root(), true},
                                   {resolve_chat("c-inner"), outer.root(), true},
                                   {resolve_space("s-plain"), plain.root(), true}}) {
    ASSERT_TRUE(c.resolved) << outcome_text(c.resolved);
    const auto root = std::filesystem::canonical(c.root);
    EXPECT_EQ(c.resolved->root, root);
    if (c.checkout) {
      EXPECT_EQ(c.resolved->checkout_id.size(), 64u) << c.resolved->checkout_id;
    } else {
      EXPECT_EQ(c.resolved->checkout_id, plain_folder_checkout_id(testing::test_device, root));
    }
  }
}

// Where the bound check read a target's place, that place is served, and
// nothing read again later: a `.git` moved away after the check changes
// nothing, and a folder that no longer lies in the judged place is refused.
TEST_F(FilesTest, ATargetResolvesToThePlaceTheBoundCheckRead) {
  GitRepo outer("outer");
  outer.commit("dotfile", "x");
  const auto project = outer.root() / "project";
  write_file(project / "b.txt", "b");
  ASSERT_EQ(::tessarin::test::run_git_sync(project, {"init", "-q"}).status, 0);
  add_space("s1", project);
  const auto root = std::filesystem::canonical(project);
  const api::DiskPlace judged{root, root / ".git"};
  const auto space_path = project.string();
  // The project's own `.git` is gone by the time the arm runs: read again,
  // the space would be the outer repository's.
  std::filesystem::rename(project / ".git", project / "git-away");
  ASSERT_EQ(resolve_space("s1")->root, std::filesystem::canonical(outer.root()));
  auto kept = resolve({.chat_id = {}, .space_id = "s1", .checkout_path = {}, .judged = {{space_path, judged}}});
  ASSERT_TRUE(kept) << outcome_text(kept);
  EXPECT_EQ(kept->root, root);
  EXPECT_EQ(kept->checkout_id, git::device_path_digest(testing::test_device, root / ".git"));
  // A place that does not hold the space's folder is no place of it.
  const api::DiskPlace elsewhere{std::filesystem::canonical(dir.path()) / "elsewhere", std::nullopt};
  auto moved = resolve({.chat_id = {}, .space_id = "s1", .checkout_path = {}, .judged = {{space_path, elsewhere}}});
  EXPECT_EQ(outcome_text(moved), "Invalid: the workspace folder changed while the request was checked");
}

TEST_F(FilesTest, RequestTargetErrorsReadAsTheCallerSeesThem) {
  auto invalid = rt::block_on(runtime, resolve_request_target(context, {}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(dispatch::call_failure(invalid.error()).text(), "bad params: workspace target needs exactly one of chatId or spaceId");
  auto missing = rt::block_on(runtime, resolve_request_target(context, {.chat_id = "nope", .space_id = {}, .checkout_path = {}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(dispatch::call_failure(missing.error()).text(), "chat not found");
}

// The checkout lookup the targets use gives the checkout ids that git's own
// answer gives, for a repository, a folder in it, a linked worktree and a
// plain folder.
TEST_F(FilesTest, DiscoveredCheckoutsMatchGitsAnswer) {
  GitRepo repo;
  repo.commit("a.txt", "a");
  auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/w", worktree.string()});
  std::filesystem::create_directories(repo.root() / "sub");
  std::filesystem::create_directories(dir / "plain");
  for (const auto& folder : {repo.root(), repo.root() / "sub", worktree, dir / "plain"}) {
    // block_on flattens the git failure into its own result.
    auto by_git = rt::block_on(runtime, repos::git_root(*context.repos, folder));
    auto found = rt::block_on(runtime, repos::find_checkout(*context.repos, folder));
    ASSERT_EQ(by_git.has_value(), found.has_value()) << folder;
    if (found) EXPECT_EQ(*found, *by_git) << folder;
  }
}

TEST(WorktreeList, FieldsKeepSpacesAndSkipOtherLines) {
  static constexpr char raw[] = "worktree /a b\0HEAD 123\0branch refs/heads/main\0\0worktree /c\0detached\0\0";
  std::string out(raw, sizeof raw - 1);
  EXPECT_EQ(repos::parse_worktree_list(out), (std::vector<std::string>{"/a b", "/c"}));
}

}  // namespace
}  // namespace tessarin::engine::files
