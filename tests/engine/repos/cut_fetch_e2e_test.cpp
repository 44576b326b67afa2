// A `FetchAll` cut while git writes the remote-tracking refs, through the
// engine program: the window that asked goes (its call dropped), or the
// engine is killed. Either way no lock is left in the repository once the
// fetch's processes are gone, and the user's next `git fetch` goes through.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "engine/git/unfetched_branches.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;

enum class Cut { window_goes, engine_killed };

TEST(EngineCutFetch, AFetchCutWhileItWritesRefsLeavesNoLockAndTheUsersNextFetchWorks) {
  apps::testing::EngineHome home;
  testing::UnfetchedBranches repo(home.dir.path(), 8000);
  const auto params = R"({"repoPath":)" + apps::testing::json_quoted(repo.clone.string()) + "}";
  for (const auto cut : {Cut::window_goes, Cut::engine_killed}) {
    for (const std::size_t cut_at : {400u, 2900u}) {
      SCOPED_TRACE(fmt::format("{} once {} refs are written", cut == Cut::window_goes ? "the window goes" : "killed",
                               cut_at));
      apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
      auto window = apps::testing::connect_when_ready(engine, home);
      ASSERT_TRUE(window) << engine.out() << engine.err();
      window->send(10, "FetchAll", params);
      ASSERT_TRUE(test::eventually([&] { return repo.fetched() >= cut_at; }, 120s, 0ms)) << engine.err();
      if (cut == Cut::window_goes) {
        window.reset();
      } else {
        ::kill(engine.pid(), SIGKILL);
        engine.wait();
      }
      EXPECT_TRUE(test::eventually([&] { return !repo.anything_runs_in_it(); })) << engine.err();
      EXPECT_LT(repo.fetched(), static_cast<std::size_t>(repo.branches)) << "the fetch ended before the cut";
      EXPECT_EQ(repo.left_locks(), std::vector<std::string>{});
      repo.expect_users_fetch_works();
      if (cut == Cut::window_goes) {
        auto again = apps::testing::connect_when_ready(engine, home);
        ASSERT_TRUE(again);
        again->send(60, "StopEngine", "null");
        EXPECT_TRUE(engine.wait_for(60s).has_value());
      }
      repo.forget_fetched();
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::git
