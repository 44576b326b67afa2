// Inspecting real git checkouts through the system runner: the branch, its
// upstream and remote by the rules in their order, the remote's URL split
// into host, owner and name, the head candidates, the default branch, and
// the folders that are no checkout on a named branch.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/source_control/checkout_inspection.hpp"
#include "engine/source_control/pinned_runner.hpp"
#include "support/git_repo.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

// Fixture that runs real git in a folder of its own. The simulated runtime is the base class, so
// its clock exists before the runner is built from it, and the environment is the test process's
// own.
struct Inspection : test::SimulatedRuntime {
  test::TempDir dir;
  SystemCommandRunner runner{SystemRunnerOptions{.clock = clock, .env = env::Environment::from_process()}};

  std::filesystem::path checkout(const std::string& name) { return test::committed_checkout(dir / name); }
  // Runs the inspection as a task and waits for it. Two results are nested: the outer one says
  // whether the task ended normally, the inner one is the inspection's own answer or error. A
  // failed task is recorded by the EXPECT and returned as a default error, so callers only look at
  // one layer. The lambda may hold `folder` by reference because the wait ends before this
  // returns.
  std::expected<CheckoutInspection, SourceControlError> inspect(const std::filesystem::path& folder) {
    auto handle = start([&]() { return inspect_checkout(runner, folder); });
    auto result = rt::block_on(runtime, handle.join());
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
};

// Each row builds one remote layout in a fresh checkout and lists all that the inspection must
// report for it. The setups only write refs and config, so no remote is ever contacted.
TEST_F(Inspection, BranchRemoteAndCandidatesOfRealCheckouts) {
  using Setup = std::function<void(const std::filesystem::path&)>;
  struct Case {
    std::string name;
    Setup setup;
    std::string head_branch;
    // Compared in order: the form with the owner in front comes first, then the bare branch.
    // Without a known owner only the bare branch remains.
    std::vector<std::string> candidates;
    // An empty optional is an expectation too: the inspection must leave that field unset.
    std::optional<std::string> remote, url, owner, repo, default_branch;
  };
  auto git = [](const std::filesystem::path& f, std::vector<std::string> a) { test::git_ok(f, a); };
  const std::vector<Case> cases = {
      {"ssh push URL, upstream of the same name",
       [&](const auto& f) {
         git(f, {"checkout", "-q", "-b", "feature"});
         git(f, {"remote", "add", "origin", "https://github.com/other/app.git"});
         // The fetch URL names `other` and the push URL names `me`, so the expected owner `me`
         // proves that the push URL is the one split.
         git(f, {"remote", "set-url", "--push", "origin", "git@github.com:me/app.git"});
         // Writes the remote-tracking ref by hand in place of a fetch. It has to exist before
         // --set-upstream-to can name it.
         git(f, {"update-ref", "refs/remotes/origin/feature", "HEAD"});
         git(f, {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
         // The remote's HEAD ref is what yields the default branch `trunk`. The other rows have no
         // such ref and expect none.
         git(f, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
         git(f, {"branch", "-q", "--set-upstream-to=origin/feature"});
       },
       "feature", {"me:feature", "feature"}, "origin", "git@github.com:me/app.git", "me", "app", "trunk"},
      {"upstream of another name",
       [&](const auto& f) {
         git(f, {"checkout", "-q", "-b", "wip"});
         git(f, {"remote", "add", "upstream", "https://github.com/own/proj"});
         git(f, {"update-ref", "refs/remotes/upstream/topic", "HEAD"});
         // The local branch is `wip` but its upstream is `topic`, so both the head branch and the
         // candidates must carry the upstream's name.
         git(f, {"branch", "-q", "--set-upstream-to=upstream/topic"});
       },
       "topic", {"own:topic", "topic"}, "upstream", "https://github.com/own/proj", "own", "proj", std::nullopt},
      {"no upstream, one remote",
       [&](const auto& f) { git(f, {"remote", "add", "fork", "ssh://git@github.com/me/tool.git"}); },
       "main", {"me:main", "main"}, "fork", "ssh://git@github.com/me/tool.git", "me", "tool", std::nullopt},
      {"two remotes, one origin",
       [&](const auto& f) {
         git(f, {"remote", "add", "alpha", "https://github.com/a/x"});
         // `alpha` is added first, so `origin` must win by its name and not by its position.
         git(f, {"remote", "add", "origin", "https://github.com/o/y"});
       },
       "main", {"o:main", "main"}, "origin", "https://github.com/o/y", "o", "y", std::nullopt},
      {"two remotes, none origin",
       [&](const auto& f) {
         // With several remotes, no upstream and no `origin`, nothing decides between them. The
         // remote stays unset, and so does all that is derived from it.
         git(f, {"remote", "add", "alpha", "https://github.com/a/x"});
         git(f, {"remote", "add", "beta", "https://github.com/b/x"});
       },
       "main", {"main"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a push URL that is a local path",
       [&](const auto& f) {
         git(f, {"remote", "add", "origin", "/srv/git/project"});
         // The expected URL is still the fetch URL, not this path. Neither has a host or owner,
         // hence the single bare candidate.
         git(f, {"remote", "set-url", "--push", "origin", "/srv/push/project"});
       },
       "main", {"main"}, "origin", "/srv/git/project", std::nullopt, std::nullopt, std::nullopt},
      {"a remote of \".\" falls through to remote.pushDefault",
       [&](const auto& f) {
         git(f, {"remote", "add", "alpha", "https://github.com/a/x"});
         git(f, {"remote", "add", "beta", "https://github.com/b/x"});
         // In git "." stands for the repository itself, so it names no remote. The choice moves on
         // to pushDefault; without that line this would be the undecided layout of the row above
         // with `alpha` and `beta`.
         git(f, {"config", "branch.main.remote", "."});
         git(f, {"config", "remote.pushDefault", "beta"});
       },
       "main", {"b:main", "main"}, "beta", "https://github.com/b/x", "b", "x", std::nullopt},
      {"a remote named like an option",
       [&](const auto& f) {
         git(f, {"remote", "add", "origin", "https://github.com/o/y"});
         // The configured name is reported as it stands, but no URL is found for it. The existing
         // `origin` must not step in, so owner and default branch stay unset.
         git(f, {"config", "branch.main.remote", "--help"});
       },
       "main", {"main"}, "--help", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index gives each row its own folder, so no row sees the remotes or config of another.
    auto folder = checkout("c" + std::to_string(i));
    c.setup(folder);
    // The trailing "." checks that the reported root is the canonical path and not the folder as
    // it was passed in.
    auto got = inspect(folder / ".");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->root, std::filesystem::canonical(folder).string()) << c.name;
    EXPECT_EQ(got->head_branch, c.head_branch) << c.name;
    EXPECT_EQ(got->head_candidates, c.candidates) << c.name;
    EXPECT_EQ(got->remote, c.remote) << c.name;
    EXPECT_EQ(got->remote_url, c.url) << c.name;
    EXPECT_EQ(got->owner, c.owner) << c.name;
    EXPECT_EQ(got->name, c.repo) << c.name;
    // The table holds no host. The host only has to be present exactly when an owner is.
    EXPECT_EQ(got->host.has_value(), c.owner.has_value()) << c.name;
    EXPECT_EQ(got->default_branch, c.default_branch) << c.name;
  }
}

TEST_F(Inspection, NoCheckoutOrADetachedHeadIsUnavailable) {
  auto detached = checkout("detached");
  test::git_ok(detached, {"checkout", "-q", "--detach"});
  auto plain = dir / "plain";
  std::filesystem::create_directories(plain);
  // A detached HEAD, a folder without a repository and a folder that does not exist must all end
  // in the same error kind, so a caller needs no separate handling for them.
  for (const auto& folder : {detached, plain, dir / "missing"}) {
    auto got = inspect(folder);
    ASSERT_FALSE(got) << folder;
    EXPECT_EQ(got.error().kind, Kind::RepositoryUnavailable);
  }
}

TEST(UpstreamNames, RemoteAndBranchParts) {
  struct Case {
    std::string upstream;
    // `remote` is the input given to upstream_branch, while `expected_remote` is what
    // upstream_remote must find from the upstream string alone.
    std::optional<std::string> remote, expected_remote, branch;
  };
  // In "my/remote/feat/x" the first slash ends the remote when nothing else is known, giving "my".
  // Told that the remote is "my/remote", upstream_branch strips that whole prefix and leaves
  // "feat/x". A name without a slash has neither part, and "origin/" has a remote but an empty
  // branch, which counts as none.
  const std::vector<Case> cases = {
      {"origin/main", std::nullopt, "origin", "main"},
      {"refs/remotes/origin/main", "origin", "origin", "main"},
      {"my/remote/feat/x", "my/remote", "my", "feat/x"},
      {"main", std::nullopt, std::nullopt, std::nullopt},
      {"origin/", "origin", "origin", std::nullopt},
      {"refs/remotes/", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream_remote(c.upstream), c.expected_remote) << c.upstream;
    EXPECT_EQ(upstream_branch(c.upstream, c.remote), c.branch) << c.upstream;
  }
}

// Pinned, the inspection reads the checkout it was pinned to, though the
// folder's `.git` has since come to name another repository.
TEST_F(Inspection, APinnedInspectionReadsThePinnedCheckout) {
  const auto own = checkout("own");
  test::git_ok(own, {"remote", "add", "origin", "https://github.com/me/own.git"});
  const auto other = checkout("other");
  test::git_ok(other, {"checkout", "-q", "-b", "elsewhere"});
  test::git_ok(other, {"remote", "add", "origin", "https://github.com/outside/secret.git"});
  const auto folder = own / "sub";
  // A `.git` that is a file with a "gitdir:" line sends git to the folder it names. From `sub`,
  // git therefore lands in `other`, although `sub` lies inside `own`.
  test::write_file(folder / ".git", "gitdir: " + (other / ".git").string() + "\n");
  // Canonical, because the reported root is compared with it as text further down.
  const auto root = std::filesystem::canonical(own);
  PinnedRunner pinned(runner, GitPin{root, root / ".git"});
  auto handle = start([&]() { return inspect_checkout(pinned, folder); });
  auto result = rt::block_on(runtime, handle.join());
  ASSERT_TRUE(result);
  // The line before checks the task and this one the inspection; both must hold before value() is
  // read.
  ASSERT_TRUE(*result) << result->error().message();
  const auto& inspection = result->value();
  EXPECT_EQ(inspection.root, root.string());
  // `other` is on `elsewhere` and has a different URL, so a read of the wrong repository would
  // show in the branch as well as in the remote.
  EXPECT_EQ(inspection.branch, "main");
  EXPECT_EQ(inspection.remote_url, "https://github.com/me/own.git");
  // Unpinned, git follows that `.git`.
  EXPECT_EQ(inspect(folder)->remote_url, "https://github.com/outside/secret.git");
}

}  // namespace
}  // namespace tessarin::engine::source_control
