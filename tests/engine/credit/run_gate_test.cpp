// The preparation of an agent run: the run hook first, then commit credit.
#include <gtest/gtest.h>

#include <fstream>

#include "base/runtime/task.hpp"
#include "engine/credit/run_gate.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credit {
namespace {

// Prepares agent starts through a RunGate and looks at the environment variables it leaves behind.
// A gate starts without credit or hook; tests swap in one built with the fixture's credit, which
// SetUp loads as enabled, and may set a run hook. The hook runs first and can change the start or
// fail it, and credit then adds its git settings to whatever the hook left.
struct RunGateTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::TempDir data;
  std::shared_ptr<RunGate> gate = std::make_shared<RunGate>();
  std::shared_ptr<CommitCredit> credit;

  void SetUp() override {
    std::ofstream(data / "commit-credit.json") << R"({"enabled":true})";
    credit = CommitCredit::load(data.path(), false, env::Environment::from({}));
  }
  Result<void> prepare(harness::SessionStart& start, harness::HarnessKind kind = harness::HarnessKind::Codex) {
    return rt::block_on(runtime, gate->prepare(kind, start));
  }
};

TEST_F(RunGateTest, WithoutCreditInstalledTheStartIsUntouched) {
  harness::SessionStart start;
  start.env = {{"A", "1"}};
  ASSERT_TRUE(prepare(start));
  EXPECT_EQ(start.env, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST_F(RunGateTest, CreditAddsTheHooksPath) {
  // The gate is replaced rather than changed, because credit is given to its constructor.
  gate = std::make_shared<RunGate>(credit);
  harness::SessionStart start;
  ASSERT_TRUE(prepare(start));
  EXPECT_EQ(start.env.at("GIT_CONFIG_KEY_0"), "core.hooksPath");
  EXPECT_EQ(start.env.at("GIT_CONFIG_VALUE_0"), credit->hooks_dir().string());
}

TEST_F(RunGateTest, RunHookGoesFirstAndItsFailureStopsTheRun) {
  gate = std::make_shared<RunGate>(credit);
  std::vector<harness::HarnessKind> seen;
  // The hook is a coroutine lambda, whose captures live in the lambda object and not in the
  // coroutine's frame. The gate therefore has to keep the hook alive until prepare has finished,
  // and seen has to outlive both.
  gate->set_run_hook([&seen](harness::HarnessKind kind, harness::SessionStart& start) -> rt::Awaitable<Result<void>> {
    seen.push_back(kind);
    // The hook takes index 0, so credit has to read the count, 1, and use that as the number of
    // its own pair.
    start.env["GIT_CONFIG_COUNT"] = "1";
    start.env["GIT_CONFIG_KEY_0"] = "user.name";
    start.env["GIT_CONFIG_VALUE_0"] = "Hook";
    co_return Result<void>{};
  });
  harness::SessionStart start;
  ASSERT_TRUE(prepare(start, harness::HarnessKind::Pi));
  EXPECT_EQ(seen, std::vector{harness::HarnessKind::Pi});
  EXPECT_EQ(start.env.at("GIT_CONFIG_COUNT"), "2");  // credit went after the hook's pair
  EXPECT_EQ(start.env.at("GIT_CONFIG_KEY_1"), "core.hooksPath");

  // Setting a hook again replaces the first one, which would otherwise have filled the
  // environment.
  gate->set_run_hook([](harness::HarnessKind, harness::SessionStart&) -> rt::Awaitable<Result<void>> {
    co_return fail("sandbox not ready");
  });
  harness::SessionStart refused;
  auto r = prepare(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sandbox not ready");
  // The empty environment shows that credit adds nothing once the hook has failed.
  EXPECT_TRUE(refused.env.empty());
}

}  // namespace
}  // namespace tessarin::engine::credit
