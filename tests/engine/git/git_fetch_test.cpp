// Fetching every remote against real git: the texts of failed remotes as
// `fetch --all` gives them, the good remotes fetched all the same, and one
// time limit for all the remotes on the simulated clock.
#include "engine/git/git_fetch.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/support.hpp"
#include "git_support.hpp"
#include "support/pid_file.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;
using testing::TempDir;

using FetchEveryRemote = testing::RepoTest;

TEST_F(FetchEveryRemote, EveryFailedRemoteIsNamedAfterItsOwnText) {
  GitRepo origin{"origin"};
  const std::string fresh = origin.commit("a.txt", "a\n");
  GitRepo repo{"clone"};
  repo.commit("b.txt", "b\n");
  TempDir dir;
  const std::filesystem::path gone_a = dir.path() / "gone-a";
  const std::filesystem::path gone_b = dir.path() / "gone-b";
  testing::git_ok(repo.root(), {"remote", "add", "first", gone_a.string()});
  testing::git_ok(repo.root(), {"remote", "add", "good", origin.root().string()});
  testing::git_ok(repo.root(), {"remote", "add", "last", gone_b.string()});
  GitOptions options{.clock = rt::system_clock(), .base_env = env::Environment::from_process()};
  auto fetched = run(fetch_every_remote(repo.root(), git_args("--quiet"), options));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE(fetched->success());
  // The good remote between them was fetched.
  EXPECT_EQ(testing::git_ok(repo.root(), {"rev-parse", "good/main"}), fresh);
  const std::string err = fetched->err;
  const auto named_a = err.find("error: could not fetch first\n");
  const auto named_b = err.find("error: could not fetch last\n");
  const auto text_a = err.find("'" + gone_a.string() + "' does not appear to be a git repository");
  const auto text_b = err.find("'" + gone_b.string() + "' does not appear to be a git repository");
  ASSERT_NE(named_a, std::string::npos) << err;
  ASSERT_NE(named_b, std::string::npos) << err;
  ASSERT_NE(text_a, std::string::npos) << err;
  ASSERT_NE(text_b, std::string::npos) << err;
  EXPECT_LT(text_a, named_a);
  EXPECT_LT(named_a, text_b);
  EXPECT_LT(text_b, named_b);
  EXPECT_EQ(err.find("could not fetch good"), std::string::npos) << err;
  // The answer's error carries both.
  auto outcome = git_outcome("fetch", *fetched);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("could not fetch first"), std::string::npos);
  EXPECT_TRUE(outcome.error().message().ends_with("error: could not fetch last")) << outcome.error().message();

  // All good: a success without those lines.
  testing::git_ok(repo.root(), {"remote", "remove", "first"});
  testing::git_ok(repo.root(), {"remote", "remove", "last"});
  auto clean = run(fetch_every_remote(repo.root(), git_args("--quiet"), options));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->success());
  EXPECT_EQ(clean->err, "");
}

// Two remotes whose upload-pack stalls (a shell that records its pid and its
// sleeping child's): the first until the test lets it fail, the second for
// good. The limit given runs out once for both.
struct StalledRemotes : ::tessarin::engine::testing::SimulatedRuntime {
  GitRepo repo{"clone"};
  TempDir dir;
  StalledRemotes() {
    repo.commit("a.txt", "a\n");
    const std::string go = (dir.path() / "go").string();
    const std::map<std::string, std::string> stalls = {
        {"one", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 1"}, {"two", "sleep 300 & wait"}};
    for (const auto& [name, stall] : stalls) {
      testing::git_ok(repo.root(), {"remote", "add", name, (dir.path() / name).string()});
      const std::string pids = (dir.path() / (name + ".pids")).string();
      testing::git_ok(repo.root(), {"config", "remote." + name + ".uploadpack",
                                    "echo $$ $$ > '" + pids + "'; " + stall + "; :"});
    }
  }
  // Runs the runtime until `file` is there, 5 s at most.
  bool drive_until_exists(const std::filesystem::path& file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(file);
  }
};

TEST_F(StalledRemotes, OneLimitBoundsTheWholeFetch) {
  GitOptions options{.trust = GitTrust::as_given, .time_limit = 30s, .clock = clock,
                     .base_env = env::Environment::from_process()};
  auto handle = start([&]() -> rt::Awaitable<Result<GitOutput>> {
    co_return co_await fetch_every_remote(repo.root(), git_args("--quiet"), options);
  });
  // The first remote fails 20 s in; the second then stalls.
  ASSERT_TRUE(drive_until_exists(dir.path() / "one.pids"));
  clock.advance(20s);
  test::write_file(dir.path() / "go", "");
  ASSERT_TRUE(drive_until_exists(dir.path() / "two.pids"));
  const std::vector<pid_t> second = test::await_pids(dir.path() / "two.pids");
  clock.advance(9s);
  runtime.run_ready();
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1s);
  for (int i = 0; i < 500 && !handle.is_finished(); ++i) {
    runtime.run_ready();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(handle.is_finished()) << "the second remote got a limit of its own";
  auto result = finish(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "git fetch timed out after 30 s");
  EXPECT_TRUE(test::all_gone_soon(second));
}

}  // namespace
}  // namespace tessarin::engine::git
