// The in-process checkout reading against real git on the same folders:
// every answer must be git's (the common folder judged too), and the
// common folders must be answered without git.
#include "engine/git/checkout_probe.hpp"
#include "engine/repos/find_checkout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "repos_support.hpp"

namespace tessarin::engine::git {
namespace {

using testing::git_ok;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// The answer as git alone gives it (the three git calls a turn made).
rt::Awaitable<std::optional<CheckoutHead>> git_answer(const repos::RepoContext& context, std::filesystem::path folder) {
  // Each step needs the one before: without a root there is no branch to ask for, and a failure in
  // either of the first two calls means no checkout at all.
  auto checkout = co_await repos::git_root(context, folder);
  if (!checkout) co_return std::nullopt;
  auto branch = co_await repos::current_branch(checkout->root, query_options(context.clock, context.env));
  if (!branch) co_return std::nullopt;
  // The suffix makes git resolve HEAD to a commit or fail. On an unborn branch it fails, and the
  // answer is then a checkout with a branch but no head, not an empty answer.
  auto args = git_args("rev-parse", "--verify", "HEAD^{commit}");
  auto head = co_await git(checkout->root, std::move(args), GitOptions{.clock = rt::system_clock(), .base_env = env::Environment::from_process()});
  co_return CheckoutHead{*checkout, *branch, head ? std::optional<std::string>(*head) : std::nullopt};
}

enum class Expect { InProcess, NoCheckout, Git };

struct Case {
  const char* name;
  std::filesystem::path folder;
  Expect expect;
};

// The words returned here are compared with those chosen in check(), so both places have to change
// together.
const char* kind(const CheckoutProbe& probe) {
  if (std::holds_alternative<CheckoutHead>(probe)) return "in-process";
  if (std::holds_alternative<NotACheckout>(probe)) return "no checkout";
  return "ask git";
}

struct CheckoutProbes : RepoTest {
  TempDir dir;
  // The same device id is passed to probe_checkout below, so that the two readings can be compared
  // as equal.
  std::unique_ptr<repos::RepoContext> context = repos::testing::make_context(dir.path(), "device-1");

  // Each folder is read three ways: by the probe alone, by git alone, and by the repos functions.
  // Git's answer is the measure for the other two, and the expected kind says which way the probe
  // should have gone.
  void check(const std::vector<Case>& cases) {
    // Holds HOME and nothing else, so a GIT_ variable set where the tests run cannot push the
    // probe into asking git.
    const auto env = env::Environment::from(std::map<std::string, std::string>{{"HOME", dir.path().string()}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto probe = probe_checkout("device-1", c.folder, env);
      const char* expected = c.expect == Expect::InProcess  ? "in-process"
                             : c.expect == Expect::NoCheckout ? "no checkout"
                                                              : "ask git";
      EXPECT_STREQ(kind(probe), expected);
      auto truth = run(git_answer(*context, c.folder)).value();
      // Holds for every kind: where the probe leaves the question to git, the combined lookup
      // still has to end at git's answer.
      EXPECT_EQ(run(repos::find_checkout_head(*context, c.folder)).value(), truth);
      auto found = run(repos::find_checkout(*context, c.folder));
      // A mismatch here returns from check(), so the cases after it are not run; the EXPECT lines
      // let the loop go on.
      ASSERT_EQ(found.has_value(), truth.has_value());
      if (truth && found) EXPECT_EQ(*found, truth->checkout);
      // Only an in-process answer carries a head to compare. For the other kinds the lookups above
      // are the check.
      if (auto* head = std::get_if<CheckoutHead>(&probe)) EXPECT_EQ(std::optional<CheckoutHead>(*head), truth);
      // The common folder judged comes along, which git is then pinned to
      // (equality leaves it out).
      if (truth && found) {
        EXPECT_FALSE(truth->checkout.common_dir.empty());
        EXPECT_EQ(found->common_dir, truth->checkout.common_dir);
      }
    }
  }
};

TEST_F(CheckoutProbes, AnswersAsGitDoes) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  std::filesystem::create_directories(repo.root() / "sub" / "deeper");
  // A linked worktree has a ".git" file instead of a folder, pointing into the main repository,
  // where its own HEAD is kept.
  repo.git({"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
  std::filesystem::create_directories(dir / "side" / "inner");

  GitRepo detached("detached");
  auto first = detached.commit("a.txt", "a\n");
  detached.commit("a.txt", "b\n");
  // Checking out a hash leaves that hash in HEAD instead of a branch name. The second commit moves
  // main on, so the head expected is not the tip of the branch.
  detached.git({"checkout", "-q", first});

  GitRepo unborn("unborn");  // no commit yet

  // A work tree whose git folder lives elsewhere (".git" is a file).
  auto separate = dir / "separate";
  std::filesystem::create_directories(separate);
  git_ok(separate, {"init", "-q", "-b", "trunk", "--separate-git-dir", (dir / "elsewhere.git").string()});

  auto bare = dir / "bare.git";
  std::filesystem::create_directories(bare);
  git_ok(bare, {"init", "-q", "--bare"});

  // By its spelling, dir/link has no repository above it. The link has to be resolved before the
  // walk up towards a ".git" starts.
  std::filesystem::create_directory_symlink(repo.root() / "sub", dir / "link");
  std::filesystem::create_directories(dir / "plain" / "folder");

  check({
      {"checkout root", repo.root(), Expect::InProcess},
      {"subfolder", repo.root() / "sub" / "deeper", Expect::InProcess},
      {"through a link", dir / "link", Expect::InProcess},
      {"linked worktree", dir / "side", Expect::InProcess},
      {"linked worktree subfolder", dir / "side" / "inner", Expect::InProcess},
      {"detached HEAD", detached.root(), Expect::InProcess},
      {"unborn branch", unborn.root(), Expect::InProcess},
      {"separate git folder", separate, Expect::InProcess},
      {"not a checkout", dir / "plain" / "folder", Expect::NoCheckout},
      {"missing folder", dir / "gone", Expect::NoCheckout},
      {"inside .git", repo.root() / ".git" / "refs", Expect::Git},
      {"bare repository", bare, Expect::Git},
  });
}

TEST_F(CheckoutProbes, LeavesUnusualRepositoriesToGit) {
  GitRepo worktree_config("worktree-config");
  worktree_config.commit("a.txt", "a\n");
  // With this extension git also reads a config file of each worktree, so the shared config no
  // longer tells everything.
  worktree_config.git({"config", "extensions.worktreeConfig", "true"});

  GitRepo branch_link("branch-link");
  branch_link.commit("a.txt", "a\n");
  branch_link.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  // HEAD now leads to refs/heads/alias, which is itself a symbolic ref to refs/heads/main, so one
  // step from HEAD does not reach a commit hash.
  branch_link.git({"symbolic-ref", "HEAD", "refs/heads/alias"});

  GitRepo foreign("foreign");
  foreign.commit("a.txt", "a\n");
  // Owned by someone else: git settles it with safe.directory.
  const bool can_chown = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"repository extension", worktree_config.root(), Expect::Git},
      {"HEAD names a branch link", branch_link.root(), Expect::Git},
  };
  // Giving files to another user takes root, so an ordinary run leaves this case out and still
  // checks the other two.
  if (can_chown) {
    // The iterator yields what is below the root but not the root itself, hence the separate call
    // after the loop. lchown changes a link and not its target.
    for (auto& entry : std::filesystem::recursive_directory_iterator(foreign.root()))
      (void)::lchown(entry.path().c_str(), 4242, 4242);
    (void)::lchown(foreign.root().c_str(), 4242, 4242);
    cases.push_back({"foreign owner", foreign.root(), Expect::Git});
  }
  // Has to come after the change of owner, because the folders are read only now.
  check(cases);

  // A variable that steers git's discovery: git is asked.
  const auto steered = env::Environment::from(std::map<std::string, std::string>{{"GIT_DIR", "/nowhere"}});
  EXPECT_TRUE(std::holds_alternative<AskGit>(probe_checkout("device-1", worktree_config.root(), steered)));
}

}  // namespace
}  // namespace tessarin::engine::git
