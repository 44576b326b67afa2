// A schedule over the engine program while its wall clock is set back (by
// libfaketime; the monotonic clock runs on): an automation on */5 that fired
// goes on from the present after the clock goes back 55 minutes, and after a
// restart with the clock a day back; its next run is counted from now,
// nothing is recorded as missed and the occurrence that fired before the
// step fires only once.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/schedules.hpp"
#include "support/eventually.hpp"
#include "support/fake_wall_clock.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;
using apps::testing::RunningEngine;

struct ListedRun {
  Timestamp scheduled_for;
  std::string status;
  std::string skip_reason;  // its JSON, or ""
};

std::vector<ListedRun> runs_in(const std::string& reply) {
  std::vector<ListedRun> out;
  auto value = json::parse(reply);
  if (!value || !value->find("runs")) return out;
  for (const json::Value& run : value->find("runs")->as_array()) {
    const json::Value* trigger = run.find("trigger");
    const json::Value* at = trigger ? trigger->find("scheduledFor") : nullptr;
    if (!at) continue;
    const json::Value* reason = run.find("skipReason");
    out.push_back({parse_rfc3339(at->as_string()).value(), std::string(run.find("status")->as_string()),
                   reason ? json::write(*reason) : ""});
  }
  return out;
}

// The first five-minute mark after `t`.
Timestamp mark_after(Timestamp t) {
  constexpr std::chrono::minutes five{5};
  return Timestamp{(std::chrono::floor<std::chrono::minutes>(t).time_since_epoch() / five + 1) * five};
}

struct ClockSetBack : ::testing::Test {
  RunningEngine e;
  // Two days ahead to begin with, so that setting it back leaves it ahead.
  test::FakeWallClock clock{e.home.dir.path() / "faketime.rc", 48h};

  void SetUp() override {
    NEED_INSTALLED(test::FakeWallClock::missing());
    clock.add_to(e.env);
  }
  // The engine's wall clock set to `t`, within a second.
  void set_clock(Timestamp t) {
    clock.set_offset(std::chrono::round<std::chrono::seconds>(t - std::chrono::system_clock::now()));
  }
  Timestamp engine_now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()); }
  std::vector<ListedRun> runs() { return runs_in(e.call("ListAutomationRuns", "null")); }
  bool fired(Timestamp occurrence) {
    return std::ranges::any_of(runs(), [&](const ListedRun& r) { return r.scheduled_for == occurrence && r.skip_reason.empty(); });
  }
  // The automation's nextRunAt as the list shows it.
  std::optional<Timestamp> next_run_at() {
    auto value = json::parse(e.call("ListAutomations", "{}"));
    if (!value || !value->find("automations")) return std::nullopt;
    for (const json::Value& entry : value->find("automations")->as_array()) {
      const json::Value* next = entry.find("nextRunAt");
      if (next) return parse_rfc3339(next->as_string()).value();
    }
    return std::nullopt;
  }
};

TEST_F(ClockSetBack, AScheduleGoesOnFromThePresentAfterTheWallClockGoesBack) {
  e.start();
  const std::filesystem::path project = e.home.dir.path() / "project";
  std::filesystem::create_directories(project);
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                 project.string() + R"("})"),
            R"({"ok":true})");
  const Timestamp first = mark_after(engine_now() + 10s);
  set_clock(first - 3s);
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"automation":{"name":"Every five","projectId":"s1","triggers":[{"kind":"schedule","preset":"cron","cron":"*/5 * * * *"}],)"
      R"("action":{"harness":"mock","prompt":"Check the clock","sandbox":"read-only"}}})");
  auto saved_value = json::parse(saved);
  ASSERT_TRUE(saved_value && saved_value->find("id")) << saved;
  const auto j = std::chrono::seconds{jitter(saved_value->find("id")->as_string())};
  // The clock set a second past the occurrence's due time and a round asked
  // for at once, rather than at the end of the scheduler's sleep: it fires
  // on time.
  auto fire = [&](Timestamp occurrence) {
    set_clock(occurrence + j + 1s);
    (void)e.call("ConfigureAutomations", "{}");
    return test::eventually([&] { return fired(occurrence); }, 60s, 250ms);
  };
  ASSERT_TRUE(fire(first)) << e.call("ListAutomationRuns", "null");

  // Back 55 minutes: that mark fires, and the next run is counted from now.
  const Timestamp back = first - 55min;
  ASSERT_TRUE(fire(back)) << e.call("ListAutomationRuns", "null");
  auto next = next_run_at();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, engine_now() + 5min + j) << format_rfc3339(*next);
  EXPECT_NE(e.engine->out().find("last check lies ahead of the clock"), std::string::npos);

  // Started again with the clock a day back.
  e.stop();
  set_clock(engine_now() - 24h);
  e.start();
  next = next_run_at();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, engine_now() + 5min + j) << format_rfc3339(*next);
  ASSERT_TRUE(fire(mark_after(engine_now()))) << e.call("ListAutomationRuns", "null");

  const std::vector<ListedRun> all = runs();
  EXPECT_EQ(std::ranges::count_if(all, [&](const ListedRun& r) { return r.scheduled_for == first; }), 1);
  for (const ListedRun& r : all) EXPECT_EQ(r.skip_reason.find("missed"), std::string::npos) << r.skip_reason;
}

}  // namespace
}  // namespace tessarin::engine::automations
