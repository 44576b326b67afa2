// A kill in the middle of writing: the run database passes SQLite's
// integrity check and holds every run the child reported, and
// automations.json is the old file or the new one, never a torn one.
#include <gtest/gtest.h>

#include "engine/automations/automation_store.hpp"
#include "engine/automations/run_store.hpp"
#include "support/child_process.hpp"
#include "support/sqlite_integrity.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::automations {
namespace {

TEST(AutomationsCrashTest, AKillDuringWritesLosesNothingReported) {
  test::TempDir dir;
  for (const int stop_after : {3, 17, 40}) {
    SCOPED_TRACE(stop_after);
    int runs_reported = 0;
    int saves_reported = 0;
    const bool killed = test::run_child_until(
        {test::built_program("automations_crash_child"), dir.path().string()}, [&](std::string_view line) {
          if (line.starts_with("run ")) ++runs_reported;
          if (line.starts_with("saved ")) ++saves_reported;
          return runs_reported + saves_reported >= stop_after;
        });
    ASSERT_TRUE(killed);
    EXPECT_EQ(test::integrity_check(dir.path() / runs_file_name), "ok");
    test::LogCapture::instance().clear();
    auto store = AutomationStore::open(dir.path());
    ASSERT_TRUE(store);
    // An invalid file would have been set aside with a warning.
    EXPECT_TRUE(test::LogCapture::instance().lines_with("invalid automations store").empty());
    EXPECT_GE((*store)->definitions().automations.size(), static_cast<std::size_t>(saves_reported));
    auto runs = RunStore::open(dir.path() / runs_file_name);
    ASSERT_TRUE(runs);
    for (int n = 0; n < runs_reported; ++n) {
      auto loaded = (*runs)->load_run("run_" + std::to_string(n));
      ASSERT_TRUE(loaded && *loaded) << n;
    }
    // Each round starts on an empty folder (the child numbers its runs from 0).
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
  }
}

}  // namespace
}  // namespace tessarin::engine::automations
