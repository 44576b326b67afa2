// The git runner against real git: results and failure texts, the
// environment git gets, the time limit, cancellation, and names refused
// before they reach git's command line.
#include "engine/git/git_runner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/support.hpp"
#include "harness/process/alone_children.hpp"
#include "repos_support.hpp"
#include "support/eventually.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

using GitRunner = RepoTest;

// A local query's options on the real clock.
GitOptions query() { return query_options(rt::system_clock(), env::Environment::from_process()); }
// The runner's plain options on the real clock.
GitOptions plain() { return GitOptions{.clock = rt::system_clock(), .base_env = env::Environment::from_process()}; }

TEST_F(GitRunner, SuccessGivesTrimmedOutput) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  EXPECT_EQ(run(git(repo.root(), git_args("rev-parse", "--abbrev-ref", "HEAD"), plain())), "main");
  // Nothing printed is an empty success.
  EXPECT_EQ(run(git(repo.root(), git_args("config", "user.name", "Other"), plain())), "");
}

TEST_F(GitRunner, FailureTexts) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");

  auto with_message = run(git(repo.root(), git_args("rev-parse", "--verify", "no-such-ref"), plain()));
  ASSERT_FALSE(with_message);
  EXPECT_EQ(with_message.error().message(), "git: fatal: Needed a single revision");

  // show-ref prints nothing for a missing ref.
  auto silent = run(git(repo.root(), git_args("show-ref", "--verify", "--quiet", "refs/heads/none"), plain()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "git show-ref failed (exit status: 1)");

  TempDir dir;
  auto missing = dir / "gone";
  auto not_started = run(git(missing, git_args("rev-parse", "--show-toplevel"), plain()));
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message(), "git [\"rev-parse\", \"--show-toplevel\"] in Some(\"" + missing.string() +
                                               "\") failed to start: No such file or directory (os error 2)");
}

TEST_F(GitRunner, AGitThatFinishesAloneGivesTheSameResults) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  struct Case {
    std::vector<std::string> args;
    std::string result;  // the output, or the failure's text
  };
  const Case cases[] = {
      {git_args("rev-parse", "--abbrev-ref", "HEAD"), "main"},
      {git_args("rev-parse", "--verify", "no-such-ref"), "git: fatal: Needed a single revision"},
      {git_args("show-ref", "--verify", "--quiet", "refs/heads/none"), "git show-ref failed (exit status: 1)"},
      {git_args("checkout", "-b", "side", "--"), ""},
  };
  TempDir notes;
  harness::process::AloneChildren alone{notes.path(), rt::system_clock()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto options = plain();
    options.finishes_alone = true;
    options.alone_children = &alone;
    auto ran = run(git(repo.root(), c.args, options));
    EXPECT_EQ(ran ? *ran : ran.error().message(), c.result);
  }
  EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
  auto options = plain();
  options.finishes_alone = true;
  options.alone_children = &alone;
  auto both = run(run_git(repo.root(), git_args("checkout", "main", "--"), options));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->success());
  EXPECT_EQ(git_text(both->err), "Switched to branch 'main'");
}

// A diff of the engine's never takes the user's index lock: git's own diff
// writes the index back under it once files only touched are hashed again,
// which would hold it against the user's commit meanwhile and, cut by the
// engine's death, leave it for good. In a checkout and in a linked
// worktree, pinned to its git folder or found by git, the diff reads the
// same and the index stays the very file it was.
TEST_F(GitRunner, ADiffTakesNoIndexLockAndWritesNoIndex) {
  GitRepo repo;
  for (int n = 0; n < 20; ++n) repo.commit("f" + std::to_string(n) + ".txt", std::to_string(n) + "\n");
  const auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", worktree.string(), "-b", "side"});
  struct Case {
    std::string what;
    std::filesystem::path root;
    std::filesystem::path git_dir;
    bool pinned;
  };
  const auto common = std::filesystem::canonical(repo.root() / ".git");
  const Case cases[] = {
      {"the checkout, found by git", repo.root(), common, false},
      {"the checkout, pinned", repo.root(), common, true},
      {"a linked worktree, found by git", worktree, common / "worktrees" / "wt", false},
      {"a linked worktree, pinned", worktree, common / "worktrees" / "wt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every file touched (its times moved, its bytes kept), one changed.
    for (int n = 0; n < 20; ++n) {
      const auto file = c.root / ("f" + std::to_string(n) + ".txt");
      std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
    }
    testing::write_file(c.root / "f3.txt", "changed\n");
    const auto index = c.git_dir / "index";
    struct stat before {};
    ASSERT_EQ(::stat(index.c_str(), &before), 0);
    auto options = query();
    if (c.pinned) options.base_env = pinned_env(options.base_env, c.root, c.git_dir, common);
    EXPECT_EQ(run(git(c.root, git_args("diff", "--name-status"), options)), "M\tf3.txt");
    struct stat after {};
    ASSERT_EQ(::stat(index.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the diff wrote the index again";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(c.git_dir / "index.lock"));
    // Git's own diff refreshes what the engine's left alone.
    testing::git_ok(c.root, {"checkout", "-q", "--", "f3.txt"});
    testing::git_ok(c.root, {"diff", "--quiet"});
  }
}

TEST(GitExitStatus, ReadsLikeTheSystemPrintsIt) {
  EXPECT_EQ(git_exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(git_exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(git_exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST_F(GitRunner, NoPromptAndNoInput) {
  GitRepo repo;
  // An alias runs a program of the test's choosing, in git's environment.
  auto env = run(git(repo.root(), git_args("-c", "alias.env=!env", "env"),
                     GitOptions{.trust = GitTrust::as_given, .clock = rt::system_clock(), .base_env = env::Environment::from_process()}));
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_NE(env->find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
  // Standard input is the null device: cat ends at once with nothing.
  auto input = run(git(repo.root(), git_args("-c", "alias.in=!cat", "in"),
                       GitOptions{.trust = GitTrust::as_given, .clock = rt::system_clock(), .base_env = env::Environment::from_process()}));
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(*input, "");
}

TEST_F(GitRunner, InputAndOutputCap) {
  GitRepo repo;
  // Given input reaches git's standard input, then end of file.
  auto echoed = run(git(repo.root(), git_args("-c", "alias.in=!cat", "in"),
                        GitOptions{.trust = GitTrust::as_given,
                                   .clock = rt::system_clock(), .base_env = env::Environment::from_process(),
                                   .input = std::string("a\0b", 3)}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, std::string("a\0b", 3));
  // Output past the cap is cut there and git is stopped, not waited for.
  auto capped = run(run_git(repo.root(), git_args("-c", "alias.yes=!yes", "yes"),
                            GitOptions{
                                .trust = GitTrust::as_given, .clock = rt::system_clock(), .base_env = env::Environment::from_process(), .stdout_cap = 100000}));
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->out.size(), 100000u);
  auto whole = run(run_git(repo.root(), git_args("rev-parse", "HEAD"),
                           GitOptions{.clock = rt::system_clock(), .base_env = env::Environment::from_process(), .stdout_cap = 100000}));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
}

TEST(OutsideNames, LeadingDashIsRefused) {
  EXPECT_TRUE(check_outside_ref("main"));
  EXPECT_TRUE(check_outside_ref("feature/-x"));
  auto refused = check_outside_ref("--upload-pack=touch /tmp/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing the git name \"--upload-pack=touch /tmp/x\": it begins with \"-\"");
}

TEST_F(GitRunner, OptionLikeNamesNeverReachGit) {
  GitRepo repo;
  repo.commit("a.txt", "a\n");
  repo.git({"branch", "-f", "feature"});
  EXPECT_TRUE(run(repos::ref_exists(repo.root(), "feature", query())).value());
  EXPECT_FALSE(run(repos::ref_exists(repo.root(), "-feature", query())).value());

  TempDir dir;
  auto context = repos::testing::make_context(dir.path());
  auto added = run(repos::add_git_worktree(*context, repo.root(), "--orphan"));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("begins with \"-\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("tessarin/"), std::string::npos);
}

// A git whose alias starts a shell that starts a sleeping grandchild and
// records both pids; `pids` gets "shell-pid sleep-pid".
std::vector<std::string> hanging_git(const std::filesystem::path& pids) {
  return git_args("-c", "alias.hang=!sleep 300 & echo $$ $! > '" + pids.string() + "'; wait", "hang");
}

using test::all_gone_soon;
using test::await_pids;

// A git that hangs, started on the simulated clock with a 30 s limit.
struct HangingGit : ::tessarin::engine::testing::SimulatedRuntime {
  GitRepo repo;
  TempDir dir;
  GitOptions options{.trust = GitTrust::as_given, .time_limit = 30s, .clock = clock, .base_env = env::Environment::from_process()};
  rt::JoinHandle<Result<std::string>> handle = start([this]() -> rt::Awaitable<Result<std::string>> {
    co_return co_await git(repo.root(), hanging_git(dir / "pids"), options);
  });
  // The shell's and the sleeping grandchild's pids, once both run: git
  // starts once the runner located the git folders its guard is given.
  std::vector<pid_t> pids = [this] {
    (void)test::eventually([&] {
      runtime.run_ready();
      return std::filesystem::exists(dir / "pids");
    });
    return await_pids(dir / "pids");
  }();
};

// The same git as one that writes the user's files to the end.
struct HangingAloneGit : ::tessarin::engine::testing::SimulatedRuntime {
  GitRepo repo;
  TempDir dir;
  harness::process::AloneChildren alone{dir / "notes", clock};
  GitOptions options{.trust = GitTrust::as_given, .time_limit = 30s, .clock = clock, .base_env = env::Environment::from_process(), .finishes_alone = true, .alone_children = &alone};
  rt::JoinHandle<Result<std::string>> handle = start([this]() -> rt::Awaitable<Result<std::string>> {
    co_return co_await git(repo.root(), hanging_git(dir / "pids"), options);
  });
  // Its note is written on the blocking pool before it starts.
  std::vector<pid_t> pids = [this] {
    (void)test::eventually([&] {
      runtime.run_ready();
      return std::filesystem::exists(dir / "pids");
    });
    return await_pids(dir / "pids");
  }();
  ~HangingAloneGit() override {
    for (auto pid : pids) ::kill(pid, SIGKILL);
  }
};

TEST_F(HangingAloneGit, ADroppedCallLeavesItRunning) {
  ASSERT_EQ(pids.size(), 2u);
  handle.abort();
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_TRUE(rt::is_cancelled(result.error()));
  std::this_thread::sleep_for(200ms);
  for (auto pid : pids) EXPECT_FALSE(test::process_gone(pid)) << pid;
}

TEST_F(HangingAloneGit, ItHoldsItsCheckoutUntilItEnds) {
  ASSERT_EQ(pids.size(), 2u);
  const auto root = std::filesystem::canonical(repo.root());
  std::optional<harness::process::AloneNote> held;
  ASSERT_TRUE(test::eventually([&] {
    runtime.run_ready();
    held = alone.holding(root / "src" / "a.txt");
    return held && held->holds == root.native();
  }));
  EXPECT_EQ(held->what, "git -c");
  EXPECT_EQ(held->limit_ms, 30'000);
  EXPECT_FALSE(alone.holding(root.parent_path()));
  EXPECT_FALSE(alone.holding(root.native() + "-other"));
  clock.advance(30s);
  (void)finish(handle);
  EXPECT_TRUE(all_gone_soon(pids));
  EXPECT_TRUE(test::eventually([&] {
    runtime.run_ready();
    return !alone.holding(root) && std::filesystem::is_empty(dir / "notes");
  }));
}

// A dropped call, and a stop of the waits (as the engine's), leave the
// limit in force: in this run, or in the next from the note.
TEST_F(HangingAloneGit, ADroppedCallKeepsItsLimit) {
  ASSERT_EQ(pids.size(), 2u);
  handle.abort();
  (void)finish(handle);
  clock.advance(29s);
  runtime.run_ready();
  for (auto pid : pids) EXPECT_FALSE(test::process_gone(pid)) << pid;
  clock.advance(1s);
  EXPECT_TRUE(all_gone_soon(pids));
}

// What is left of its limit in the next run counts from the git's own
// start (its start ticks against the system's uptime): the few real
// moments it has run, not the ten simulated seconds nor the wall clock
// set an hour ahead.
TEST_F(HangingAloneGit, TheNextRunHoldsItsCheckoutAndEndsItAtItsLimit) {
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_TRUE(test::eventually([&] {
    runtime.run_ready();
    std::error_code ec;
    return !std::filesystem::is_empty(dir / "notes", ec) && !ec;
  }));
  clock.advance(10s);
  clock.set_wall_ms(clock.wall_ms() + 3'600'000);
  rt::block_on(runtime, alone.stop());
  (void)finish(handle);
  for (auto pid : pids) EXPECT_FALSE(test::process_gone(pid)) << pid;

  harness::process::AloneChildren next{dir / "notes", clock};
  EXPECT_FALSE(next.holding(std::filesystem::canonical(repo.root())));
  next.resume(ex);
  runtime.run_ready();
  EXPECT_TRUE(next.holding(std::filesystem::canonical(repo.root())));
  // Well past the 20 s the simulated clock would leave; short of the limit
  // by more than the git has really run.
  clock.advance(25s);
  runtime.run_ready();
  for (auto pid : pids) EXPECT_FALSE(test::process_gone(pid)) << pid;
  clock.advance(5s);
  EXPECT_TRUE(all_gone_soon(pids));
  EXPECT_TRUE(test::eventually([&] {
    runtime.run_ready();
    return !next.holding(std::filesystem::canonical(repo.root())) && std::filesystem::is_empty(dir / "notes");
  }));
}

// What an earlier run's child left to be done (its `then`) once it ended
// while no run watched it: the next run does it before the note goes, and
// counts the child as running meanwhile (no copy is swept), its checkout
// already free.
struct SeenAtThen {
  std::string then;
  bool running = false;
  bool held = false;
  bool noted = false;
};

rt::Awaitable<void> see_then(std::string then, harness::process::AloneChildren* alone, std::filesystem::path checkout,
                             std::filesystem::path note, SeenAtThen* seen) {
  *seen = SeenAtThen{std::move(then), alone->any_running(), alone->holding(checkout).has_value(),
                     std::filesystem::exists(note)};
  co_return;
}

using AloneThen = ::tessarin::engine::testing::SimulatedRuntime;

TEST_F(AloneThen, AnEarlierRunsEndedChildsThenIsDoneBeforeItsNoteGoes) {
  TempDir dir;
  const auto notes = dir / "notes";
  const auto checkout = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(notes);
  // Written before its start by a run killed before the child began, or
  // after it ended: no process answers to it.
  const harness::process::AloneNote left{.id = "earlier-1", .holds = checkout.native(), .what = "git checkout",
                                         .pid = 0, .start_ticks = 0, .deadline_ms = 0, .limit_ms = 1000,
                                         .then = std::string("carry this back")};
  testing::write_file(notes / "earlier-1.json", json::write(left));

  harness::process::AloneChildren next{notes, clock};
  std::optional<SeenAtThen> seen;
  SeenAtThen at_then;
  next.resume(ex, [&](std::string then) {
    seen.emplace();
    return see_then(std::move(then), &next, checkout, notes / "earlier-1.json", &at_then);
  });
  ASSERT_TRUE(test::eventually([&] {
    runtime.run_ready();
    return seen && std::filesystem::is_empty(notes);
  }));
  EXPECT_EQ(at_then.then, "carry this back");
  EXPECT_TRUE(at_then.running);
  EXPECT_FALSE(at_then.held);
  EXPECT_TRUE(at_then.noted);
  EXPECT_FALSE(next.any_running());
}

TEST_F(HangingAloneGit, OutOfTimeItIsAskedToEnd) {
  ASSERT_EQ(pids.size(), 2u);
  clock.advance(30s);
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "git -c timed out after 30 s");
  EXPECT_TRUE(all_gone_soon(pids));
}

TEST_F(HangingGit, TimeLimitKillsTheWholeGroup) {
  ASSERT_EQ(pids.size(), 2u);
  clock.advance(29s);
  runtime.run_ready();
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1s);
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "git -c timed out after 30 s");
  EXPECT_TRUE(all_gone_soon(pids));
}

TEST_F(HangingGit, CancellingTheCallKillsTheWholeGroup) {
  ASSERT_EQ(pids.size(), 2u);
  handle.abort();
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_TRUE(rt::is_cancelled(result.error()));
  EXPECT_TRUE(all_gone_soon(pids));
}

}  // namespace
}  // namespace tessarin::engine::git
