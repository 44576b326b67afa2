// The pull-request poller with the real gh against the fake GitHub: the
// fixture moves through its states in turn (opened, pushed with CI failing,
// CI passing, a command comment) and each poll, a period later on the
// simulated clock, sends the activity of that state with its stable ids.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "engine/automations/pr_poller.hpp"
#include "engine/automations/trigger_state.hpp"
#include "support/fake_github.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;

// Drives one poller task through four states of a single pull request and compares the activity
// ids of each batch. This function builds the fixture JSON for a state, FakeGithub serves it to
// gh, and the poller sends what changed through the channel, where the test thread picks it up.
// The simulated clock decides when a poll happens, but gh itself runs in real time, so the test
// waits for batches with real sleeps. A new fixture has to be set before the clock moves.
std::string fixture(const std::string& head, const std::string& suites, const std::string& comments = "") {
  // The head goes in twice, as the pull request's head and as the commit that carries the suites,
  // so CI results belong to the current head. Suites and comments are pasted in as raw JSON list
  // items, and an empty string gives an empty list.
  return R"({"viewer":"octo","repositories":[{"nameWithOwner":"o/r","defaultBranch":"main","pullRequests":[)"
         R"({"number":5,"title":"Add widgets","state":"OPEN","author":"alice","authorAssociation":"OWNER",)"
         R"("body":"It adds widgets","mergeCommit":null,"labels":{"nodes":[{"name":"feature"}]},)"
         R"("reviewThreads":{"nodes":[]},"headRefOid":")" + head + R"(","headRefName":"widgets",)"
         R"("comments":{"nodes":[)" + comments + R"(]},)"
         R"("commits":{"nodes":[{"commit":{"oid":")" + head + R"(","checkSuites":{"nodes":[)" + suites +
         R"(]}}}]}}]}]})";
}

// Flattens the ids in batch order, so a comparison checks the order as well. A batch of another
// kind makes std::get throw and fails the test.
std::vector<std::string> ids_of(const TriggerBatch& batch) {
  std::vector<std::string> out;
  for (const PullRequestInfo& pull : std::get<batch::PullRequests>(batch).pulls)
    for (const PullActivity& a : pull.activities) out.push_back(a.id);
  return out;
}

TEST(PullRequestPollerWithGh, FixtureStatesInTurn) {
  // Forty characters, like a full commit hash. The CI ids below use the first seven, the push id
  // the whole hash.
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  test::FakeGithub github(fixture(a, ""));
  ::setenv("GH_CONFIG_DIR", github.config_dir().c_str(), 1);
  ::setenv("GH_NO_UPDATE_NOTIFIER", "1", 1);
  test::TempDir dir;
  const std::filesystem::path state = dir.path() / "pr.json";
  // A saved empty state already counts as a baseline, so the first poll reports the open pull
  // request as new. Without the file that poll would only record it and send nothing.
  ASSERT_TRUE(write_state_file(state, "{}").has_value());

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::SimClock clock;
  auto channel = rt::unbounded_channel<TriggerBatch>();
  auto task = rt::spawn(runtime.executor(), poll_pull_requests({.repo = "o/r",
                                                                .state_file = state,
                                                                .period = std::chrono::seconds{180},
                                                                .sender = channel.sender,
                                                                .clock = clock,
                                                                .env = env::Environment::from_process()}));
  // Gives gh up to 15 seconds (3000 times 5 ms) and returns nothing when no batch came.
  auto next = [&]() -> std::optional<TriggerBatch> {
    for (int i = 0; i < 3000; ++i) {
      if (auto got = channel.receiver.try_recv()) return got;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };

  std::optional<TriggerBatch> batch = next();
  ASSERT_TRUE(batch) << test::read_file(github.log());
  EXPECT_EQ(ids_of(*batch), std::vector<std::string>{"pr:5:opened:opened"});
  // Refers into batch, so it may be used only until the loop below assigns the next one.
  const PullRequestInfo& pull = std::get<batch::PullRequests>(*batch).pulls.at(0);
  EXPECT_EQ(pull.title, "Add widgets");
  EXPECT_EQ(pull.labels, std::vector<std::string>{"feature"});
  EXPECT_EQ(pull.author_association, "OWNER");
  EXPECT_EQ(std::get<batch::PullRequests>(*batch).login, "octo");

  struct Step {
    std::string fixture;
    std::vector<std::string> ids;
  };
  // First the new head and failed suite 7 give a push and a CI failure. Then suite 8 passes on the
  // same head, so no push is repeated. Last, the suite is unchanged and the one new comment gives
  // two activities, a command and a comment.
  const std::vector<Step> steps = {
      {fixture(b, R"({"databaseId":7,"status":"COMPLETED","conclusion":"FAILURE","app":{"slug":"ci"}})"),
       {"pr:5:pushed:" + b, "pr:5:ci_failed:bbbbbbb:7"}},
      {fixture(b, R"({"databaseId":8,"status":"COMPLETED","conclusion":"SUCCESS","app":{"slug":"ci"}})"),
       {"pr:5:ci_passed:bbbbbbb:8"}},
      {fixture(b, R"({"databaseId":8,"status":"COMPLETED","conclusion":"SUCCESS","app":{"slug":"ci"}})",
               R"({"id":"IC_1","author":{"login":"bob"},"authorAssociation":"MEMBER","body":"/tessarin fix it"})"),
       {"pr:5:command:IC_1", "pr:5:comment:IC_1"}},
  };
  for (const Step& step : steps) {
    github.set_fixture(step.fixture);
    // The poller is asleep until its next tick once it saved the last state.
    for (int i = 0; i < 2000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
    // Moves exactly one period, which wakes the timer awaited above. Moving the clock before that
    // timer exists would start the wait from the later time, and no batch would come.
    clock.advance(std::chrono::seconds{180});
    batch = next();
    ASSERT_TRUE(batch);
    EXPECT_EQ(ids_of(*batch), step.ids);
  }
  // The task is still polling, so it is aborted and then joined before the clock and the channel
  // it uses go out of scope.
  task.abort();
  (void)rt::block_on(runtime, task.join());
  ::unsetenv("GH_CONFIG_DIR");
}

}  // namespace
}  // namespace tessarin::engine::automations
