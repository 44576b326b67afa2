/*
 * Drives RunnerStatus through beginning, finishing and recording steps, reading the list back
 * through steps() and counting changes through a watch. begin_step returns the index that
 * finish_step later takes.
 */
#include "engine/lifetime/runner_steps.hpp"

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

TEST(RunnerSteps, BeginFinishAndRecordKeepTheDetailAndWakeWatchers) {
  RunnerStatus status;
  auto watch = status.watch();
  EXPECT_EQ(status.begin_step("clone", "Cloning acme/app", "https://x/acme/app"), 0u);
  EXPECT_EQ(status.begin_step("branch", "Creating branch"), 1u);
  status.finish_step(0, "Clone failed", "network unreachable", false);
  auto steps = status.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].label, "Clone failed");
  // Finishing replaces the label and sets the error, but the detail given at the beginning stays.
  EXPECT_EQ(steps[0].detail, "https://x/acme/app");
  EXPECT_EQ(steps[0].error, "network unreachable");
  EXPECT_FALSE(steps[0].ok);
  EXPECT_FALSE(steps[0].running);
  EXPECT_TRUE(steps[1].running);
  // Two begins and one finish.
  EXPECT_EQ(watch.get(), 3u);

  RunnerStatus recorded;
  auto w = recorded.watch();
  recorded.record_step("branch", "Checked out main");
  ASSERT_EQ(recorded.steps().size(), 1u);
  auto s = recorded.steps()[0];
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.detail);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(w.get(), 2u);  // begin and finish

  // Index 7 does not exist: no step is added or altered, yet the watch count still rises from 2 to
  // 3.
  recorded.finish_step(7, "nothing", "x", false);
  EXPECT_EQ(recorded.steps().size(), 1u);
  EXPECT_EQ(recorded.steps()[0].label, "Checked out main");
  EXPECT_EQ(w.get(), 3u);
}

}  // namespace
}  // namespace tessarin::engine
