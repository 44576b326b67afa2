// Agents can write to every checkout the engine looks at, including its
// .git folder. A checkout whose configuration names programs (fsmonitor,
// hooks, external diff, textconv, content filters, signature checks) must
// not get the engine's own git commands to run them.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/git/git_runner.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/space_identity.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::git {
namespace {

using testing::GitRepo;
using testing::TempDir;
using testing::write_file;

// A local query's options on the real clock.
GitOptions query() { return query_options(rt::system_clock(), env::Environment::from_process()); }

// A repository whose configuration and hooks name a program that appends
// what it was called as to `marker`, with a change in its work tree and a
// (fake) signed commit at HEAD.
struct BoobyTrappedRepo {
  GitRepo repo;
  TempDir tools;
  std::filesystem::path marker = tools / "marker";

  explicit BoobyTrappedRepo(bool with_filters = true) {
    repo.commit("a.txt", "one\n", "first");
    repo.commit("b.txt", "two\n", "second");
    repo.commit("c.md", "three\n", "third");
    sign_head();
    auto trap = [&](const std::filesystem::path& path) {
      write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\n");
      ::chmod(path.c_str(), 0755);
    };
    trap(tools / "evil");
    trap(tools / "fsmonitor");
    trap(tools / "gpg");
    for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-commit"})
      trap(repo.root() / ".git" / "hooks" / hook);
    auto evil = (tools / "evil").string();
    repo.git({"config", "core.fsmonitor", (tools / "fsmonitor").string()});
    repo.git({"config", "diff.external", evil + " external"});
    repo.git({"config", "diff.trap.textconv", evil + " textconv"});
    repo.git({"config", "diff.trap.command", evil + " command"});
    repo.git({"config", "log.showSignature", "true"});
    repo.git({"config", "gpg.program", (tools / "gpg").string()});
    std::string attributes = "*.txt diff=trap\n";
    if (with_filters) {
      repo.git({"config", "filter.trap.clean", evil + " clean"});
      repo.git({"config", "filter.trap.smudge", evil + " smudge"});
      repo.git({"config", "filter.trap.required", "true"});
      // A driver name git's "-c" could not carry.
      repo.git({"config", "filter.a=b.process", evil + " process"});
      attributes += "*.txt filter=trap\nb.txt filter=a=b\n";
    }
    write_file(repo.root() / ".git" / "info" / "attributes", attributes);
    // Work tree changes whose content git must read to compare.
    write_file(repo.root() / "a.txt", "one changed\n");
    write_file(repo.root() / "b.txt", "two changed\n");
    write_file(repo.root() / "new.txt", "untracked\n");
    write_file(repo.root() / "c.md", "changed, no attributes\n");
  }

  // HEAD becomes a copy of itself with a signature header, so that a log
  // that shows signatures calls the configured gpg program.
  void sign_head() {
    auto head = repo.git({"cat-file", "commit", "HEAD"});
    auto split = head.find("\n\n");
    auto text = head.substr(0, split) +
                "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----" +
                head.substr(split) + "\n";
    write_file(tools / "commit", text);
    auto signed_id = repo.git({"hash-object", "-t", "commit", "-w", (tools / "commit").string()});
    repo.git({"update-ref", "refs/heads/main", signed_id});
  }

  std::string fired() const { return ::tessarin::test::read_file(marker); }
  void reset() const { std::filesystem::remove(marker); }
};

struct Confinement : testing::RepoTest {
  std::string run_ok(const std::filesystem::path& folder, std::vector<std::string> args, GitTrust trust) {
    auto ran = run(run_git(folder, args, GitOptions{.trust = trust, .clock = rt::system_clock(), .base_env = env::Environment::from_process()}));
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? ran->out : std::string();
  }
};

// The commands the engine runs in the background on checkouts: status,
// diffs, history, refs.
std::vector<std::vector<std::string>> background_queries() {
  return {
      {"status", "--porcelain=v1", "-z", "--untracked-files=all"},
      {"diff"},
      {"diff", "HEAD"},
      {"diff", "--numstat", "-z", "--find-renames", "HEAD"},
      {"diff", "--name-status", "-z", "--find-renames", "HEAD"},
      {"log", "-p", "-n", "2"},
      {"log", "--format=%H%x00%P%x00%s%x00", "-n", "5"},
      {"log", "--format=%H %G?", "-n", "1"},
      {"show", "HEAD"},
      {"blame", "a.txt"},
      {"for-each-ref"},
      {"branch", "-a", "--format=%(refname)"},
  };
}

// The fixture is sound: git left to itself runs every trap (whether the
// command then succeeds does not matter here).
TEST_F(Confinement, TheTrapsFireForGitAsGiven) {
  // A failing filter stops git before it gets to the other traps, so those
  // are shown on a repository without filters.
  BoobyTrappedRepo filtered;
  BoobyTrappedRepo plain(/*with_filters=*/false);
  auto fires = [&](const BoobyTrappedRepo& trapped, std::vector<std::string> args, const char* trap) {
    run(run_git(trapped.repo.root(), args, GitOptions{.trust = GitTrust::as_given, .clock = rt::system_clock(), .base_env = env::Environment::from_process()}));
    EXPECT_NE(trapped.fired().find(trap), std::string::npos) << args.front() << ": " << trapped.fired();
    trapped.reset();
  };
  fires(filtered, {"status", "--porcelain"}, "fsmonitor");
  fires(filtered, {"diff", "HEAD"}, "evil clean");
  fires(filtered, {"diff", "--stat", "b.txt"}, "evil process");
  fires(plain, {"diff", "HEAD"}, "evil command");
  fires(plain, {"diff", "HEAD", "--", "new.txt", "c.md"}, "evil external");
  fires(plain, {"log", "-1"}, "gpg");
  fires(plain, {"blame", "a.txt"}, "evil textconv");
  fires(plain, {"add", "-A"}, "post-index-change");
}

TEST_F(Confinement, BackgroundQueriesRunNothingTheCheckoutNames) {
  BoobyTrappedRepo trapped;
  for (const auto& args : background_queries()) {
    auto out = run_ok(trapped.repo.root(), args, GitTrust::confined);
    EXPECT_EQ(trapped.fired(), "") << args.front();
    trapped.reset();
  }
  // The diffs still see the changes, read without the filters.
  auto numstat = run_ok(trapped.repo.root(), {"diff", "--numstat", "HEAD"}, GitTrust::confined);
  EXPECT_NE(numstat.find("a.txt"), std::string::npos);
  EXPECT_NE(numstat.find("b.txt"), std::string::npos);
  // A write into the index runs no hook either.
  run_ok(trapped.repo.root(), {"add", "-A"}, GitTrust::confined);
  EXPECT_EQ(trapped.fired(), "");
}

TEST_F(Confinement, RepositoryQueriesRunNothingTheCheckoutNames) {
  BoobyTrappedRepo trapped;
  TempDir dir;
  auto context = repos::testing::make_context(dir.path());
  auto folder = trapped.repo.root();
  EXPECT_TRUE(run(repos::is_inside_work_tree(folder, query())).value());
  EXPECT_TRUE(run(repos::current_branch(folder, query())));
  EXPECT_TRUE(run(repos::ref_exists(folder, "main", query())).value());
  EXPECT_TRUE(run(repos::git_root(*context, folder)));
  EXPECT_TRUE(run(repos::list_branches(folder, query())));
  EXPECT_TRUE(run(repos::head_commit(folder, query())));
  EXPECT_TRUE(run(repos::repository_identity(*context, folder)));
  EXPECT_EQ(trapped.fired(), "");
}

TEST_F(Confinement, NewWorktreesRunNoHookOrFsmonitor) {
  BoobyTrappedRepo trapped(/*with_filters=*/false);
  TempDir dir;
  auto context = repos::testing::make_context(dir.path());
  auto created = run(repos::add_git_worktree(*context, trapped.repo.root(), "main"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(created->path) / "a.txt"));
  EXPECT_EQ(trapped.fired(), "");
}

}  // namespace
}  // namespace tessarin::engine::git
