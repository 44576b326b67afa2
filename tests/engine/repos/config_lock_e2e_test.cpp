// The engine's hold of a repository's `.git/config.lock`, through the
// engine program: a switch to a branch only the origin has carries the
// branch's upstream into `.git/config`; the engine killed the moment that
// lock appears leaves none after its next start, which lands the upstream;
// a lock another program holds keeps no call waiting, and the upstream
// lands once that lock goes, in the same run or after a stop and a start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using test::commit_all;
using test::git_ok;

// A clone on main whose branches feature0..feature<n-1> only its origin has.
struct OriginOnlyBranches {
  apps::testing::EngineHome home;
  std::filesystem::path upstream = home.dir / "upstream";
  std::filesystem::path repo = home.dir / "clone";

  explicit OriginOnlyBranches(int branches) {
    std::filesystem::create_directories(upstream);
    git_ok(upstream, {"init", "-q", "-b", "main"});
    test::write_file(upstream / "a.txt", "main\n");
    commit_all(upstream, "main");
    for (int n = 0; n < branches; ++n) {
      git_ok(upstream, {"checkout", "-q", "-b", branch(n), "main"});
      test::write_file(upstream / "a.txt", branch(n) + "\n");
      commit_all(upstream, branch(n));
    }
    git_ok(upstream, {"checkout", "-q", "main"});
    git_ok(home.dir.path(), {"clone", "-q", upstream.string(), repo.string()});
    repo = std::filesystem::canonical(repo);
  }

  static std::string branch(int n) { return fmt::format("feature{}", n); }
  std::filesystem::path lock() const { return repo / ".git" / "config.lock"; }
  std::string switch_params(int n) const {
    return R"({"repoPath":)" + json_quoted(repo.string()) + R"(,"refName":")" + branch(n) + "\"}";
  }
  std::string config(const std::string& key) const {
    auto got = test::run_git_sync(repo, {"config", "--get-all", key});
    return got.status == 0 ? got.out : "";
  }
  bool tracking(int n) const {
    return config("branch." + branch(n) + ".remote") == "origin\n" &&
           config("branch." + branch(n) + ".merge") == "refs/heads/" + branch(n) + "\n";
  }
  // What the engines logged.
  std::string logged() const {
    std::string text;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(home.data / "logs", ec))
      text += apps::testing::slurp(file.path());
    return text;
  }
  // The user's own git can write the configuration again.
  void expect_users_git_config_works() const {
    auto set = test::run_git_sync(repo, {"config", "user.probe", "1"});
    EXPECT_EQ(set.status, 0) << set.err;
  }
};

bool stop(apps::testing::EngineProcess& engine, test::RpcClient& client, std::uint64_t id) {
  client.send(id, "StopEngine", "null");
  return engine.wait_for(60s).has_value();
}

// Each round kills the engine the moment `.git/config.lock` appears during
// its switch (or once the switch's upstream is there, when the lock came
// and went unseen) and starts it again.
TEST(EngineConfigLock, AKillTheMomentTheLockAppearsLeavesNoLockAndTheUpstreamLands) {
  constexpr int rounds = 3;
  OriginOnlyBranches f(rounds);
  int seen = 0;
  for (int n = 0; n < rounds; ++n) {
    SCOPED_TRACE(OriginOnlyBranches::branch(n));
    {
      apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
      auto window = apps::testing::connect_when_ready(engine, f.home);
      ASSERT_TRUE(window) << engine.out() << engine.err();
      window->send(10, "SwitchRef", f.switch_params(n));
      bool locked = false;
      const auto until = std::chrono::steady_clock::now() + 2min;
      while (!locked && std::chrono::steady_clock::now() < until) {
        // Looked for without a pause; now and then whether it came and went.
        for (int look = 0; look < 20000 && !(locked = std::filesystem::exists(f.lock())); ++look) {
        }
        if (!locked && f.tracking(n)) break;
      }
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
      seen += locked ? 1 : 0;
    }
    apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
    auto window = apps::testing::connect_when_ready(engine, f.home);
    ASSERT_TRUE(window) << engine.out() << engine.err();
    EXPECT_TRUE(test::eventually([&] { return f.tracking(n); })) << engine.err();
    EXPECT_FALSE(std::filesystem::exists(f.lock()));
    f.expect_users_git_config_works();
    EXPECT_TRUE(stop(engine, *window, 60));
  }
  std::fprintf(stderr, "the lock was seen in %d of %d rounds\n", seen, rounds);
  // No staged file of the engine's is left beside the config.
  for (const auto& entry : std::filesystem::directory_iterator(f.repo / ".git"))
    EXPECT_FALSE(entry.path().filename().native().starts_with("config.")) << entry.path();
}

// Another program holds the lock (15 s and more, as long as the test
// wants): the switch is answered while it holds it, the log says its
// settings wait, and they land once the lock goes.
TEST(EngineConfigLock, ALockAnotherProgramHoldsKeepsNoCallAndTheUpstreamLandsOnceItGoes) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the lock goes after a stop and a start" : "the lock goes in the same run");
    OriginOnlyBranches f(1);
    std::filesystem::copy_file(f.repo / ".git" / "config", f.lock());
    auto engine = std::make_unique<apps::testing::EngineProcess>(std::vector<std::string>{}, f.home.env(),
                                                                 f.home.dir.path());
    auto window = apps::testing::connect_when_ready(*engine, f.home);
    ASSERT_TRUE(window) << engine->out() << engine->err();
    const auto answer = window->call(10, "SwitchRef", f.switch_params(0), 60s);
    EXPECT_EQ(answer, R"({"branch":"feature0"})");
    // Answered without giving up on them.
    EXPECT_EQ(f.logged().find("cannot carry"), std::string::npos) << f.logged();
    EXPECT_TRUE(test::eventually(
        [&] { return f.logged().find("waiting for the repository's config lock") != std::string::npos; }))
        << f.logged();
    EXPECT_TRUE(std::filesystem::exists(f.lock()));
    EXPECT_FALSE(f.tracking(0));
    if (restarted) {
      EXPECT_TRUE(stop(*engine, *window, 60));
      window.reset();
      std::filesystem::remove(f.lock());
      engine = std::make_unique<apps::testing::EngineProcess>(std::vector<std::string>{}, f.home.env(),
                                                              f.home.dir.path());
      window = apps::testing::connect_when_ready(*engine, f.home);
      ASSERT_TRUE(window) << engine->out() << engine->err();
    } else {
      std::filesystem::remove(f.lock());
    }
    EXPECT_TRUE(test::eventually([&] { return f.tracking(0); })) << f.logged();
    EXPECT_FALSE(std::filesystem::exists(f.lock()));
    f.expect_users_git_config_works();
    EXPECT_TRUE(stop(*engine, *window, 61));
  }
}

}  // namespace
}  // namespace tessarin::engine::git
