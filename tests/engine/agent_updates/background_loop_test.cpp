// The background loop on the simulated clock: the full checks at start and
// after the back-off waits (300, 600, 1200 … s while an agent fails), the
// six-hour wait after a clean pass, the five-minute change watch that checks
// only a program replaced on disk, and an automatic update of an agent set
// to "auto-when-idle".
#include <fstream>

#include <gtest/gtest.h>

#include "engine/agent_updates/background_loop.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeHttpServer::Reply;

struct BackgroundLoop : test_support::UpdatesFixture {
  std::filesystem::path runs = dir.path() / "runs";

  int version_reads() const {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Lets the loop's work (child processes, HTTP, file reads) run until the
  // loop sleeps again: its timer alone is pending and no check is running,
  // twice in a row.
  bool resting(HarnessKind kind) {
    return clock.pending_timers() == 1 && state(kind).phase != api::HarnessUpdatePhase::Checking;
  }
  void settle(int expected_reads, HarnessKind kind = HarnessKind::Codex) {
    ASSERT_TRUE(eventually([&] {
      if (version_reads() < expected_reads || !resting(kind)) return false;
      std::this_thread::sleep_for(30ms);
      return resting(kind);
    })) << version_reads() << " reads";
  }
};

TEST(BackgroundSchedule, QuietPassWaitIsSixHoursAndABit) {
  EXPECT_EQ(quiet_pass_wait(0), 21601s);
  EXPECT_EQ(quiet_pass_wait(1799), 21601s + 1799s);
  EXPECT_EQ(quiet_pass_wait(-1801), 21602s);
}

TEST_F(BackgroundLoop, FailedPassesBackOffAndTheChangeWatchRunsBetween) {
  // Codex reads its version, but GitHub has no release: every pass fails.
  agent(HarnessKind::Codex, script("codex", "echo run >> " + runs.string() + "; echo codex-cli 0.40.0"));
  open();
  updates->spawn_background([u = updates]() { return background_update_loop(u); });
  settle(1);
  // The full checks at 300, 900 and 2100 s; quiet change watches between.
  const std::pair<std::chrono::seconds, int> steps[] = {
      {299s, 1}, {1s, 2}, {300s, 2}, {300s, 3}, {300s, 3}, {300s, 3}, {300s, 3}, {300s, 4},
  };
  for (auto [advance, reads] : steps) {
    clock.advance(advance);
    settle(reads);
    EXPECT_EQ(version_reads(), reads) << "after " << advance.count() << " s more";
  }
  EXPECT_EQ(state(HarnessKind::Codex).phase, api::HarnessUpdatePhase::Failed);
}

TEST_F(BackgroundLoop, ACleanPassWaitsSixHoursAndAReplacedProgramIsCheckedAtTheNextWatch) {
  feeds.set("/repos/openai/codex/releases/latest", Reply(200, {}, R"({"tag_name":"rust-v0.40.0"})"));
  const auto codex = script("codex", "echo run >> " + runs.string() + "; echo codex-cli 0.40.0");
  agent(HarnessKind::Codex, codex);
  open();
  updates->spawn_background([u = updates]() { return background_update_loop(u); });
  settle(1);
  EXPECT_EQ(state(HarnessKind::Codex).phase, api::HarnessUpdatePhase::Current);
  clock.advance(300s);
  settle(1);
  EXPECT_EQ(version_reads(), 1) << "an unchanged program is not checked again";
  // Replaced on disk (another size).
  std::ofstream(codex, std::ios::app) << "# a newer build\n";
  clock.advance(300s);
  settle(2);
  EXPECT_EQ(version_reads(), 2);
}

TEST_F(BackgroundLoop, AnAgentOnAutoWhenIdleUpdatesItself) {
  const auto version = dir.path() / "pi-version";
  std::ofstream(version) << "0.5.0";
  feeds.set("/@earendil-works%2fpi-coding-agent/latest", Reply(200, {}, R"({"version":"0.6.0"})"));
  agent(HarnessKind::Pi, script("pi", "case \"$1\" in update) printf 0.6.0 > " + version.string() +
                                          ";; *) echo \"pi $(cat " + version.string() + ")\";; esac"));
  open();
  updates->set_update_policy(HarnessKind::Pi, api::HarnessUpdatePolicy::AutoWhenIdle);
  EXPECT_EQ(run(check_one_harness(updates, HarnessKind::Pi)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::Pi).phase == api::HarnessUpdatePhase::Updated; }))
      << static_cast<int>(state(HarnessKind::Pi).phase);
  EXPECT_EQ(state(HarnessKind::Pi).installed_version, "0.6.0");
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
