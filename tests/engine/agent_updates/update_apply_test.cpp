// Applying updates of a scripted Claude Code whose `update` bumps its
// version: the phases on the watch, the wait for running sessions and its
// cancel, the pre-check, a verification that finds the old version, the
// refusals before anything is held, and an apply dropped mid-install.
#include <gtest/gtest.h>

#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePhase;
using Reply = test::FakeHttpServer::Reply;

struct UpdateApply : test_support::UpdatesFixture {
  std::filesystem::path version_file = dir.path() / "claude-version";
  std::filesystem::path updated_marker = dir.path() / "updated";
  std::filesystem::path next_file = dir.path() / "claude-next";

  void claude_next(std::string_view next) { std::ofstream(next_file, std::ios::trunc) << next; }

  // `update` writes `next` (after `delay` seconds) unless told otherwise.
  void claude(std::string_view installed, std::string_view next, std::string_view delay = "0") {
    std::ofstream(version_file, std::ios::trunc) << installed;
    claude_next(next);
    feeds.set("/@anthropic-ai%2fclaude-code/latest", Reply(200, {}, R"({"version":"2.1.0"})"));
    agent(HarnessKind::ClaudeCode,
          script("claude", "case \"$1\" in\n"
                           "  doctor) echo 'Auto-update channel: latest';;\n"
                           "  update) sleep " + std::string(delay) + "; touch " + updated_marker.string() +
                               "; cat " + next_file.string() + " > " + version_file.string() + ";;\n"
                           "  *) echo \"$(cat " + version_file.string() + ") (Claude Code)\";;\n"
                           "esac"));
    agent(HarnessKind::Codex, script("codex", "echo codex-cli 0.1.0"));
    open();
    EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::ClaudeCode)), std::nullopt);
  }
  rt::JoinHandle<std::expected<std::string, std::string>> start_apply() {
    return rt::spawn(runtime.executor(), apply_harness_update(updates, HarnessKind::ClaudeCode));
  }
  std::expected<std::string, std::string> finish(rt::JoinHandle<std::expected<std::string, std::string>>& task) {
    return run(task.join());
  }
};

TEST_F(UpdateApply, PhasesUpToCurrentAfterTheSessionsEnded) {
  claude("2.0.14", "2.1.0", "0.3");
  ASSERT_EQ(state(HarnessKind::ClaudeCode).phase, HarnessUpdatePhase::Available);
  // Every list the watch publishes, as a reader sees it.
  std::vector<HarnessUpdatePhase> seen;
  std::mutex seen_mu;
  auto watch = updates->subscribe();
  auto reader = rt::spawn(runtime.executor(), [&, watch]() mutable -> rt::Awaitable<Result<void>> {
    while (auto list = co_await watch.next()) {
      std::lock_guard lock(seen_mu);
      const auto phase = (*list)[0].phase;
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
      if (phase == HarnessUpdatePhase::Current) break;
    }
    co_return Result<void>{};
  });
  // A running session holds the kind's read side.
  auto session = run(registry->update_lock(HarnessKind::ClaudeCode)->read());
  auto task = start_apply();
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode).phase == HarnessUpdatePhase::WaitingForIdle; }));
  EXPECT_TRUE(registry->is_held(HarnessKind::ClaudeCode)) << "no new session starts meanwhile";
  session.unlock();
  EXPECT_EQ(finish(task), "2.1.0");
  EXPECT_FALSE(registry->is_held(HarnessKind::ClaudeCode));
  auto updated = state(HarnessKind::ClaudeCode);
  EXPECT_EQ(updated.phase, HarnessUpdatePhase::Updated);
  EXPECT_EQ(updated.installed_version, "2.1.0");
  clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode).phase == HarnessUpdatePhase::Current; }));
  (void)run(reader.join());
  const std::vector<HarnessUpdatePhase> order{HarnessUpdatePhase::Available,  HarnessUpdatePhase::WaitingForIdle,
                                              HarnessUpdatePhase::Preparing,  HarnessUpdatePhase::Installing,
                                              HarnessUpdatePhase::Verifying,  HarnessUpdatePhase::Updated,
                                              HarnessUpdatePhase::Current};
  // The watch may merge quick steps; what it shows keeps this order.
  std::lock_guard lock(seen_mu);
  auto at = order.begin();
  for (auto phase : seen) {
    at = std::find(at, order.end(), phase);
    ASSERT_NE(at, order.end()) << "phase out of order: " << static_cast<int>(phase);
  }
  for (auto must : {HarnessUpdatePhase::WaitingForIdle, HarnessUpdatePhase::Installing, HarnessUpdatePhase::Updated,
                    HarnessUpdatePhase::Current})
    EXPECT_NE(std::find(seen.begin(), seen.end(), must), seen.end()) << static_cast<int>(must);
}

TEST_F(UpdateApply, CancelWhileWaitingRestoresThePhase) {
  claude("2.0.14", "2.1.0");
  auto session = run(registry->update_lock(HarnessKind::ClaudeCode)->read());
  auto task = start_apply();
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode).phase == HarnessUpdatePhase::WaitingForIdle; }));
  EXPECT_TRUE(updates->cancel_update(HarnessKind::ClaudeCode));
  EXPECT_EQ(finish(task), std::unexpected(std::string("update cancelled")));
  const auto restored = state(HarnessKind::ClaudeCode);
  EXPECT_EQ(restored.phase, HarnessUpdatePhase::Available);
  EXPECT_FALSE(restored.error);
  EXPECT_FALSE(registry->is_held(HarnessKind::ClaudeCode));
  EXPECT_FALSE(updates->is_running(HarnessKind::ClaudeCode));
  EXPECT_FALSE(std::filesystem::exists(updated_marker));
}

TEST_F(UpdateApply, AlreadyCurrentRunsNoUpdate) {
  claude("2.0.14", "2.1.0");
  std::ofstream(version_file, std::ios::trunc) << "2.1.0";
  auto task = start_apply();
  EXPECT_EQ(finish(task), "2.1.0");
  EXPECT_EQ(state(HarnessKind::ClaudeCode).phase, HarnessUpdatePhase::Current);
  EXPECT_FALSE(std::filesystem::exists(updated_marker));
}

TEST_F(UpdateApply, AnUpdateThatDidNotTakeFailsAndCanBeRetried) {
  claude("2.0.14", "2.0.14");
  auto task = start_apply();
  EXPECT_EQ(finish(task), std::unexpected(std::string("verification returned 2.0.14, older than expected 2.1.0")));
  auto failed = state(HarnessKind::ClaudeCode);
  EXPECT_EQ(failed.phase, HarnessUpdatePhase::Failed);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, api::HarnessUpdateErrorKind::Install);
  EXPECT_FALSE(registry->is_held(HarnessKind::ClaudeCode));

  // A failed install may be applied again; this time the update takes.
  std::filesystem::remove(updated_marker);
  updates->dismiss_update(HarnessKind::ClaudeCode, "2.1.0");
  claude_next("2.1.0");
  auto again = start_apply();
  EXPECT_EQ(finish(again), "2.1.0");
  EXPECT_TRUE(std::filesystem::exists(updated_marker));
  EXPECT_EQ(updates->dismissed_version(HarnessKind::ClaudeCode), std::nullopt) << "a success voids the dismissal";
}

TEST_F(UpdateApply, RefusedBeforeAnythingIsHeld) {
  claude("2.1.0", "2.1.0");
  ASSERT_EQ(state(HarnessKind::ClaudeCode).phase, HarnessUpdatePhase::Current);
  auto task = start_apply();
  EXPECT_EQ(finish(task), std::unexpected(std::string("no applicable harness update")));
  updates->write_state(HarnessKind::Codex, [](api::HarnessUpdate& s) {
    s.phase = HarnessUpdatePhase::Available;
    s.can_apply = true;
  });
  auto codex = rt::spawn(runtime.executor(), apply_harness_update(updates, HarnessKind::Codex));
  EXPECT_EQ(run(codex.join()), std::unexpected(std::string("this provider requires a manual update")));
  updates->write_state(HarnessKind::Codex, [](api::HarnessUpdate& s) { s.can_apply = false; });
  auto manual = rt::spawn(runtime.executor(), apply_harness_update(updates, HarnessKind::Codex));
  EXPECT_EQ(run(manual.join()), std::unexpected(std::string("this provider requires a manual update")));
  EXPECT_EQ(state(HarnessKind::Codex).phase, HarnessUpdatePhase::Available) << "nothing changed";
}

TEST_F(UpdateApply, AnApplyDroppedMidInstallLeavesNoHold) {
  claude("2.0.14", "2.1.0", "30");
  auto task = start_apply();
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode).phase == HarnessUpdatePhase::Installing; }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return !updates->is_running(HarnessKind::ClaudeCode); }));
  const auto dropped = state(HarnessKind::ClaudeCode);
  EXPECT_EQ(dropped.phase, HarnessUpdatePhase::Failed);
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->message, "update ended before verification; inspect the CLI installation");
  EXPECT_FALSE(registry->is_held(HarnessKind::ClaudeCode));
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
