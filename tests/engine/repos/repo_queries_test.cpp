// The shared repository queries against real repositories.
#include "engine/repos/repo_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/git/checkout_place.hpp"
#include "repos_support.hpp"
#include "support/alternating_file.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::git_ok;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

using RepoQueries = RepoTest;

// A local query's options on the real clock.
git::GitOptions query() { return git::query_options(rt::system_clock(), env::Environment::from_process()); }

// The expected digest is written out, so a change to how device and path are joined fails here
// even if all callers change alike.
TEST(CheckoutDigest, DeviceZeroByteAndPath) {
  EXPECT_EQ(git::device_path_digest("device-1", "/srv/repo/.git"),
            "8f81f20a050f5a13bf6d5d7d996b4b85a12d055246db2830956e556bb3488057");
}

TEST_F(RepoQueries, CurrentBranchAndDetachedHead) {
  GitRepo repo;
  auto first = repo.commit("a.txt", "a\n");
  repo.commit("a.txt", "b\n");
  EXPECT_EQ(run(current_branch(repo.root(), query())), "main");
  repo.git({"checkout", "-q", first});
  // A detached HEAD is no error: the answer is the word "HEAD", which callers must not take for a
  // branch name.
  EXPECT_EQ(run(current_branch(repo.root(), query())), "HEAD");
}

TEST_F(RepoQueries, LocalBranchExists) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  repo.git({"branch", "feature/x"});
  EXPECT_TRUE(run(ref_exists(repo.root(), "feature/x", query())).value());
  EXPECT_FALSE(run(ref_exists(repo.root(), "missing", query())).value());
  TempDir plain;
  // A plain folder and a missing one both answer false. An error would not do, as value() needs a
  // result.
  EXPECT_FALSE(run(ref_exists(plain.path(), "main", query())).value());
  EXPECT_FALSE(run(ref_exists(plain / "gone", "main", query())).value());
}

TEST_F(RepoQueries, InsideWorkTree) {
  GitRepo repo;
  std::filesystem::create_directories(repo.root() / "sub");
  EXPECT_TRUE(run(is_inside_work_tree(repo.root() / "sub", query())).value());
  // The git folder lies below the root but is not part of the work tree.
  EXPECT_FALSE(run(is_inside_work_tree(repo.root() / ".git", query())).value());
  TempDir plain;
  EXPECT_FALSE(run(is_inside_work_tree(plain.path(), query())).value());
  EXPECT_FALSE(run(is_inside_work_tree(plain / "gone", query())).value());
}

TEST_F(RepoQueries, CheckoutIdsNameWorkingTrees) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  std::filesystem::create_directories(repo.root() / "sub");
  TempDir dir;
  // The contexts differ only in the device id, so any difference between their ids comes from
  // that.
  auto context = testing::make_context(dir.path(), "device-1");
  auto other_device = testing::make_context(dir.path(), "device-2");

  auto checkout = run(git_root(*context, repo.root() / "sub"));
  ASSERT_TRUE(checkout) << checkout.error().message();
  // The answer has its links resolved, so the expected paths must be resolved too. The id is made
  // from the resolved git folder, which is why the way through a link gives the same one.
  auto real_root = std::filesystem::canonical(repo.root());
  EXPECT_EQ(checkout->root, real_root);
  EXPECT_EQ(checkout->git_dir, real_root / ".git");
  EXPECT_EQ(checkout->checkout_id, git::device_path_digest("device-1", real_root / ".git"));
  EXPECT_EQ(checkout->checkout_id.size(), 64u);

  // Through a link: the same checkout.
  std::filesystem::create_directory_symlink(repo.root(), dir / "link");
  EXPECT_EQ(run(git_root(*context, dir / "link")), *checkout);
  // Another device: another id for the same folder.
  EXPECT_NE(run(git_root(*other_device, repo.root()))->checkout_id, checkout->checkout_id);
  // A linked worktree is a checkout of its own.
  repo.git({"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
  auto side = run(git_root(*context, dir / "side"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->root, std::filesystem::canonical(dir / "side"));
  // The id is taken from this folder of the worktree's own, not from the shared .git, and so
  // differs from the main checkout's.
  EXPECT_EQ(side->git_dir, real_root / ".git" / "worktrees" / "side");
  EXPECT_NE(side->checkout_id, checkout->checkout_id);
}

TEST_F(RepoQueries, CheckoutOfAFolderWithALineBreak) {
  // Reading git's output line by line would cut this path off after "two".
  GitRepo repo("two\nlines");
  TempDir dir;
  auto context = testing::make_context(dir.path());
  auto checkout = run(git_root(*context, repo.root()));
  ASSERT_TRUE(checkout) << checkout.error().message();
  EXPECT_EQ(checkout->root, std::filesystem::canonical(repo.root()));
  EXPECT_EQ(checkout->git_dir, std::filesystem::canonical(repo.root()) / ".git");
}

// Git's own writer replaces `config` by a rename, as a loop of the user's
// `git config` does again and again: every reading in between still finds
// the checkout, whichever text it meets.
TEST_F(RepoQueries, ACheckoutIsFoundWhileGitReplacesItsConfig) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  const auto config = repo.root() / ".git" / "config";
  const auto text = test::read_file(config);
  TempDir dir;
  auto context = testing::make_context(dir.path());
  // The texts differ in length, so a reading that mixes the size of one with the content of the
  // other can show up. Both are complete configs with the same format version, so 0 is right for
  // either.
  const test::AlternatingFile swapped(config, text + "[user-loop]\n\tkey = a longer value\n", text,
                                      std::chrono::microseconds(20));
  // The version is read many times because a swap is met only by chance; the full lookup below is
  // repeated less often.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(git::repository_format_version(repo.root()), 0) << "reading " << i;
  for (int i = 0; i < 100; ++i) {
    auto checkout = run(git_root(*context, repo.root()));
    ASSERT_TRUE(checkout) << "reading " << i << ": " << checkout.error().message();
    EXPECT_EQ(checkout->git_dir, std::filesystem::canonical(repo.root()) / ".git");
  }
}

TEST_F(RepoQueries, CheckoutOutsideARepositoryFails) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  auto checkout = run(git_root(*context, dir.path()));
  ASSERT_FALSE(checkout);
  // Git's own message is passed on behind the "git: " prefix.
  EXPECT_TRUE(checkout.error().message().starts_with("git: fatal: not a git repository")) << checkout.error().message();
}

TEST_F(RepoQueries, BranchListPutsTheDefaultFirst) {
  GitRepo upstream("upstream");
  upstream.commit("a.txt", "a\n");
  upstream.git({"branch", "dev"});
  upstream.git({"branch", "feature/x"});
  upstream.git({"branch", "tessarin/calm-otter"});
  TempDir dir;
  auto clone = dir / "clone";
  // The clone starts with "main" as its only local branch. The other three exist only as remote
  // ones, so they stay at the end of each list below.
  git_ok(dir.path(), {"clone", "-q", upstream.root().string(), clone.string()});
  git_ok(clone, {"branch", "local-only"});
  git_ok(clone, {"checkout", "-q", "-b", "zeta"});

  // origin's HEAD (main) first; local branches in git's order; remote ones
  // that no local branch names; never HEAD.
  EXPECT_EQ(run(list_branches(clone, query())),
            (std::vector<std::string>{"main", "local-only", "zeta", "dev", "feature/x", "tessarin/calm-otter"}));

  // Without a remote HEAD the current branch goes first.
  git_ok(clone, {"remote", "set-head", "origin", "-d"});
  // "zeta" is checked out and moves to the front; the other local branches keep their order behind
  // it.
  EXPECT_EQ(run(list_branches(clone, query())),
            (std::vector<std::string>{"zeta", "local-only", "main", "dev", "feature/x", "tessarin/calm-otter"}));

  // A detached HEAD never becomes the default.
  git_ok(clone, {"checkout", "-q", "--detach"});
  // With neither a remote HEAD nor a current branch nothing is moved, and "zeta" is back in its
  // place after "main".
  EXPECT_EQ(run(list_branches(clone, query())),
            (std::vector<std::string>{"local-only", "main", "zeta", "dev", "feature/x", "tessarin/calm-otter"}));

  // Unlike ref_exists, which answers false here, the list fails outside a repository, so an empty
  // list cannot be confused with it.
  auto outside = run(list_branches(dir.path(), query()));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("git: fatal: not a git repository"));
}

}  // namespace
}  // namespace tessarin::engine::repos
