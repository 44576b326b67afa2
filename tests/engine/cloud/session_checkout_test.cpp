// The runner's session checkout: against real git (a local bare repository,
// a URL that does not exist, a folder that already holds .git), the clone
// retries on the simulated clock, the texts of its steps, and the GitHub
// credential store that real `git credential fill` reads back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/lifetime/runner/runner_edge.hpp"
#include "engine/lifetime/runner/session_checkout.hpp"
#include "engine/core/runner_status_steps.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::cloud {
namespace {

// The Cloud runner's own calls live beside its identity, in the lifetime.
using namespace runner;

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string steps_text(const RunnerStatus& status) {
  std::string out;
  for (const auto& s : status.steps()) {
    out += s.key + "|" + s.label + "|" + s.detail.value_or("-") + "|" + s.error.value_or("-") + "|" +
           (s.ok ? "ok" : "failed") + (s.running ? "|running" : "") + "\n";
  }
  return out;
}

TEST(SessionCheckoutTexts, BranchNamesDisplayNamesAndElapsedTimes) {
  EXPECT_EQ(session_branch_name("0f8fad5b-d9cb-469f-a165-70867728950e"), "tessarin/cloud-0f8fad5bd9cb");
  EXPECT_EQ(session_branch_name("a-b_c"), "tessarin/cloud-abc");
  EXPECT_EQ(session_branch_name("é1☃2"), "tessarin/cloud-12");
  EXPECT_EQ(session_branch_name(""), "tessarin/cloud-");
  struct Url {
    std::string_view url, shown;
  };
  for (const auto& c : {Url{"https://github.com/acme/widgets.git", "acme/widgets"},
                        Url{"https://x-access-token:ghs_1@github.com/acme/widgets", "acme/widgets"},
                        Url{"git@github.com:acme/widgets.git", "acme/widgets"},
                        Url{"https://github.com/acme", "https://github.com/acme"},
                        Url{"https://me:pw@gitlab.com/a/b.git", "https://gitlab.com/a/b.git"},
                        Url{"/srv/repos/app.git", "/srv/repos/app.git"}})
    EXPECT_EQ(repo_display_name(c.url), c.shown) << c.url;
  EXPECT_EQ(format_elapsed(milliseconds(4200)), "4.2s");
  EXPECT_EQ(format_elapsed(milliseconds(59'940)), "59.9s");
  EXPECT_EQ(format_elapsed(seconds(60)), "1m 0s");
  EXPECT_EQ(format_elapsed(seconds(75)), "1m 15s");
  EXPECT_EQ(format_elapsed(seconds(3725)), "62m 5s");
}

// git scripted on the simulated clock: each run answers the next outcome
// after its delay.
struct ScriptedCheckout : test::SimulatedRuntime {
  std::shared_ptr<RunnerStatus> shared = std::make_shared<RunnerStatus>();
  RunnerStatus& status = *shared;
  RunnerStatusSteps steps{shared};
  test::TempDir dir;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::pair<rt::Duration, GitOutcome>> script;
  std::vector<rt::Instant> started_at;

  CheckoutContext context() {
    return CheckoutContext{.status = &steps, .clock = clock, .git = [this](std::vector<std::string> args)
                                                                      -> rt::Awaitable<Result<GitOutcome>> {
      runs.push_back(args);
      started_at.push_back(clock.now());
      auto [delay, outcome] = script.empty() ? std::pair{rt::Duration{}, GitOutcome{}} : script.front();
      if (!script.empty()) script.erase(script.begin());
      if (delay != rt::Duration{}) co_await rt::sleep(clock, delay);
      co_return outcome;
    }};
  }
};

TEST_F(ScriptedCheckout, FourFailedClonesPauseTwoFourAndEightSeconds) {
  test::LogCapture::instance().clear();
  for (int i = 0; i < 4; ++i) script.push_back({{}, GitOutcome{.exit_code = 128, .err = i == 3 ? "" : "fatal: nope\n"}});
  auto task = start(run_session_checkout(
      RunnerSession{.id = "s1", .repo_url = "https://u:pw@example.com/r.git", .path = (dir.path() / "w").string()},
      context()));
  EXPECT_EQ(runs.size(), 1u);
  clock.advance(seconds(2));
  EXPECT_EQ(runs.size(), 2u);
  clock.advance(seconds(4));
  EXPECT_EQ(runs.size(), 3u);
  clock.advance(seconds(8));
  ASSERT_EQ(runs.size(), 4u);
  auto outcome = finish(task);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "couldn't clone https://example.com/r.git: ");
  EXPECT_EQ(started_at[1] - started_at[0], seconds(2));
  EXPECT_EQ(started_at[2] - started_at[1], seconds(4));
  EXPECT_EQ(started_at[3] - started_at[2], seconds(8));
  EXPECT_EQ(runs[0], (std::vector<std::string>{"clone", "--", "https://u:pw@example.com/r.git", (dir.path() / "w").string()}));
  EXPECT_EQ(steps_text(status), "start|Started a machine|-|-|ok\n"
                                "clone|Couldn't clone https://example.com/r.git|git clone https://example.com/r.git " +
                                    (dir.path() / "w").string() +
                                    "|couldn't clone https://example.com/r.git: |failed\n");
  EXPECT_TRUE(status.checkout_done());
  int warnings = 0;
  for (const auto& line : test::LogCapture::instance().lines()) {
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    if (line.find("cloning the session's repository failed") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 4);
}

TEST_F(ScriptedCheckout, ReportsTheCloneTimeAndTheBranchAndKeepsTheNoAccessReason) {
  script = {{seconds(75), GitOutcome{}}, {{}, GitOutcome{.exit_code = 1, .err = "error: bad ref\n"}}};
  auto ctx = context();
  ctx.sync_credentials = []() -> rt::Awaitable<std::optional<std::string>> { co_return "the vault grants no GitHub credential"; };
  const auto folder = (dir.path() / "a" / "b").string();
  auto task = start(run_session_checkout(RunnerSession{.id = "abc-DEF-123-456-789",
                                                       .repo_url = "https://github.com/acme/widgets.git",
                                                       .path = folder,
                                                       .branch = "main"},
                                         std::move(ctx)));
  clock.advance(seconds(75));
  auto outcome = finish(task);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(runs[0], (std::vector<std::string>{"clone", "--branch", "main", "--", "https://github.com/acme/widgets.git", folder}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-C", folder, "checkout", "-B", "tessarin/cloud-abcDEF123456"}));
  EXPECT_EQ(steps_text(status),
            "start|Started a machine|-|-|ok\n"
            "clone|Cloned acme/widgets|git clone --branch main https://github.com/acme/widgets.git " + folder + "|in 1m 15s|ok\n"
            "branch|Couldn't check out tessarin/cloud-abcDEF123456|git checkout -B tessarin/cloud-abcDEF123456|error: bad ref|failed\n");
  // The parent folders were made for the clone.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a"));
}

TEST_F(ScriptedCheckout, NothingToDoWithoutARepositoryOrFolderAndOnlyAWakeWithGit) {
  auto none = start(run_session_checkout(RunnerSession{.id = "s"}, context()));
  EXPECT_TRUE(finish(none));
  EXPECT_EQ(steps_text(status), "");
  EXPECT_TRUE(status.checkout_done());

  std::filesystem::create_directories(dir.path() / "w" / ".git");
  auto woken = start(run_session_checkout(
      RunnerSession{.id = "s", .repo_url = "https://github.com/a/b", .path = (dir.path() / "w").string()}, context()));
  EXPECT_TRUE(finish(woken));
  EXPECT_EQ(steps_text(status), "wake|Woke the machine|-|-|ok\n");
  EXPECT_TRUE(runs.empty());
}

// A clock whose pauses end at once, for real git's failures.
struct HurriedClock final : rt::Clock {
  mutable std::vector<rt::Duration> pauses;
  rt::Instant now() const override { return rt::system_clock().now(); }
  std::int64_t wall_ms() const override { return rt::system_clock().wall_ms(); }
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    pauses.push_back(deadline - now());
    co_return;
  }
};

struct RealGit : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  test::TempDir dir;
  std::shared_ptr<RunnerStatus> shared = std::make_shared<RunnerStatus>();
  RunnerStatus& status = *shared;
  RunnerStatusSteps steps{shared};
  HurriedClock clock;

  Result<void> checkout(RunnerSession session) {
    return rt::block_on(runtime, run_session_checkout(std::move(session), CheckoutContext{.status = &steps,
                                                                                           .clock = clock,
                                                                                           .git = system_git(env::Environment::from_process())}));
  }
};

TEST_F(RealGit, ClonesALocalBareRepositoryOntoTheSessionBranch) {
  test::GitRepo source;
  source.commit("README.md", "hello\n", "first");
  const auto bare = dir.path() / "origin.git";
  test::git_ok(dir.path(), {"clone", "-q", "--bare", source.root().string(), bare.string()});
  const auto work = dir.path() / "machine" / "work";
  auto done = checkout(RunnerSession{.id = "0f8fad5b-d9cb-469f", .repo_url = bare.string(), .path = work.string()});
  ASSERT_TRUE(done) << done.error().message() << steps_text(status);
  EXPECT_EQ(test::git_ok(work, {"rev-parse", "--abbrev-ref", "HEAD"}), "tessarin/cloud-0f8fad5bd9cb");
  EXPECT_TRUE(std::filesystem::exists(work / "README.md"));
  auto steps = status.steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].label, "Cloned " + bare.string());
  EXPECT_TRUE(steps[1].error && steps[1].error->starts_with("in ") && steps[1].error->ends_with("s")) << *steps[1].error;
  EXPECT_EQ(steps[2].label, "Checked out tessarin/cloud-0f8fad5bd9cb");
  EXPECT_TRUE(steps[2].ok);

  // The next start of the machine finds the repository in place.
  auto again = std::make_shared<RunnerStatus>();
  RunnerStatusSteps again_steps(again);
  auto woken = rt::block_on(runtime, run_session_checkout(
                                         RunnerSession{.id = "x", .repo_url = bare.string(), .path = work.string()},
                                         CheckoutContext{.status = &again_steps, .clock = clock, .git = system_git(env::Environment::from_process())}));
  EXPECT_TRUE(woken);
  EXPECT_EQ(steps_text(*again), "wake|Woke the machine|-|-|ok\n");
}

TEST_F(RealGit, AMissingRepositoryFailsAfterFourAttemptsWithGitsReasonAndNoSecret) {
  test::LogCapture::instance().clear();
  const std::string url = "file://user:hunter2@" + (dir.path() / "nowhere.git").string();
  auto done = checkout(RunnerSession{.id = "s", .repo_url = url, .path = (dir.path() / "w").string()});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("couldn't clone file://")) << done.error().message();
  EXPECT_NE(done.error().message().find("fatal"), std::string::npos) << done.error().message();
  EXPECT_EQ(clock.pauses.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w"));
  for (const auto& s : status.steps()) {
    EXPECT_EQ(s.label.find("hunter2"), std::string::npos) << s.label;
    EXPECT_EQ(s.detail.value_or("").find("hunter2"), std::string::npos) << *s.detail;
    EXPECT_EQ(s.error.value_or("").find("hunter2"), std::string::npos) << *s.error;
  }
  EXPECT_EQ(done.error().message().find("hunter2"), std::string::npos);
  for (const auto& line : test::LogCapture::instance().lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace tessarin::engine::cloud
