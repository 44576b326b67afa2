// A scheduler round's schedules: first sight, the 120 s lag, catch-up or a
// skipped run, the engine's offline time, once-schedules, a run-picked time
// on an occurrence, and events never acted on twice.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/automations/firing.hpp"
#include "engine/automations/schedules.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using fixtures::at;
using namespace std::chrono_literals;

std::string reason_of(const AutomationRun& run) {
  if (!run.skip_reason) return "-";
  return json::write(json::to_value(*run.skip_reason));
}

// "<status> <scheduledFor> <catchUp>", or with the skip reason's code.
std::string summary(const AutomationRun& run) {
  std::string out(run_status_word(run.status));
  out += " " + (run.trigger.scheduled_for ? format_rfc3339(run.trigger.scheduled_for->at) : std::string("-"));
  if (run.status == RunStatus::Skipped) out += " " + reason_of(run);
  else out += run.trigger.catch_up ? " catch-up" : " on-time";
  return out;
}

struct Case {
  const char* name;
  const char* last_check;
  // From the automation's jitter on: the round's time is due + jitter + lag.
  std::chrono::seconds lag;
  api::CatchUp catch_up;
  std::vector<std::string> runs;  // their summaries, oldest first
};

TEST(SchedulerRoundTest, DailyScheduleOutcomes) {
  const std::vector<Case> cases = {
      {"on time", "2026-03-10T08:00:00Z", 60s, api::CatchUp::Latest, {"queued 2026-03-10T09:00:00Z on-time"}},
      {"at the lag's edge", "2026-03-10T08:00:00Z", 120s, api::CatchUp::Latest,
       {"queued 2026-03-10T09:00:00Z on-time"}},
      {"late, caught up", "2026-03-10T08:00:00Z", 300s, api::CatchUp::Latest,
       {"queued 2026-03-10T09:00:00Z catch-up"}},
      {"late, not caught up", "2026-03-10T08:00:00Z", 300s, api::CatchUp::None,
       {R"(skipped 2026-03-10T09:00:00Z {"code":"missed"})"}},
      {"two missed before", "2026-03-08T08:00:00Z", 60s, api::CatchUp::Latest,
       {R"(skipped 2026-03-08T09:00:00Z {"code":"missed"})", R"(skipped 2026-03-09T09:00:00Z {"code":"missed"})",
        "queued 2026-03-10T09:00:00Z on-time"}},
      {"nothing due yet", "2026-03-10T08:00:00Z", -30s, api::CatchUp::Latest, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RunFixture f;
    // The engine was running all along: nothing was missed while it was off.
    f.now = at("2026-03-01T00:00:00Z");
    f.reopen();
    api::Automation a = fixtures::daily_automation();
    a.policy.catch_up = c.catch_up;
    a = f.put(a, at(c.last_check));
    const auto j = std::chrono::seconds{jitter(a.id)};
    f.now = at("2026-03-10T09:00:00Z") + j + c.lag;
    f.await(fire_schedules(f.host, f.now, {}));
    std::vector<std::string> got;
    for (const AutomationRun& run : f.runs_of(a.id)) got.push_back(summary(run));
    EXPECT_EQ(got, c.runs);
    if (c.lag >= 0s) EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now - j);
  }
}

TEST(SchedulerRoundTest, AFirstSightOnlyStartsTheWindowAndEventsFireOnce) {
  fixtures::RunFixture f;
  f.now = at("2026-03-01T00:00:00Z");
  f.reopen();
  api::Automation a = f.put(fixtures::daily_automation(), std::nullopt);
  f.now = at("2026-03-10T12:00:00Z");
  f.await(fire_schedules(f.host, f.now, {}));
  EXPECT_TRUE(f.runs_of(a.id).empty());
  EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now);

  // The next day's occurrence fires; the same window looked at again (an
  // older last check) finds its event recorded and makes nothing.
  f.now = at("2026-03-11T09:00:30Z") + std::chrono::seconds{jitter(a.id)};
  f.await(fire_schedules(f.host, f.now, {}));
  ASSERT_EQ(f.runs_of(a.id).size(), 1U);
  f.put(a, at("2026-03-11T08:00:00Z"));
  f.await(fire_schedules(f.host, f.now, {}));
  EXPECT_EQ(f.runs_of(a.id).size(), 1U);
}

TEST(SchedulerRoundTest, ThreeDaysOfflineCatchUpTheLatestAndRecordTheRestAsOffline) {
  fixtures::RunFixture f;
  api::Automation a = f.put(fixtures::daily_automation(), at("2026-03-07T10:00:00Z"));
  const auto j = std::chrono::seconds{jitter(a.id)};
  f.now = at("2026-03-10T10:00:00Z");  // the engine starts now
  f.reopen();
  f.await(fire_schedules(f.host, f.now, {}));
  std::vector<std::string> got;
  for (const AutomationRun& run : f.runs_of(a.id)) got.push_back(summary(run));
  EXPECT_EQ(got, (std::vector<std::string>{R"(skipped 2026-03-08T09:00:00Z {"code":"engine_offline"})",
                                           R"(skipped 2026-03-09T09:00:00Z {"code":"engine_offline"})",
                                           "queued 2026-03-10T09:00:00Z catch-up"}));
  ASSERT_EQ(f.ops->notices.size(), 1U);
  EXPECT_EQ(f.ops->notices[0], (std::pair<std::string, std::string>{"Nightly", "Running the missed 09:00 run"}));
  for (const AutomationRun& run : f.runs_of(a.id)) {
    EXPECT_EQ(run.trigger.label, "Daily at 09:00");
    EXPECT_EQ(*run.trigger.event_id, "schedule:" + offset_time_text(run.trigger.scheduled_for->at));
  }
  EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now - j);
}

TEST(SchedulerRoundTest, OnceSchedulesAndARunPickedTime) {
  fixtures::RunFixture f;
  f.now = at("2026-03-01T00:00:00Z");
  f.reopen();
  api::Automation once = fixtures::daily_automation();
  once.triggers = {api::ScheduleTrigger{.preset = api::SchedulePreset::Once,
                                        .at = proto::UtcTime{at("2026-03-10T09:30:00Z")}}};
  once = f.put(once, at("2026-03-10T09:00:00Z"));
  api::Automation missed = once;
  missed.id = "aut_missed";
  missed.policy.catch_up = api::CatchUp::None;
  missed = f.put(missed, at("2026-03-10T09:00:00Z"));
  api::Automation picked = fixtures::daily_automation();
  picked = f.put(picked, at("2026-03-10T08:00:00Z"));
  f.host->store().set_next_run_override(picked.id, at("2026-03-10T09:00:00Z")).value();

  f.now = at("2026-03-10T09:32:00Z") + 90s;  // past every jitter, within the lag for none
  f.await(fire_schedules(f.host, f.now, {}));
  // The once-run fires (caught up) and turns its automation off; missed
  // without catch-up it is skipped and the automation stays on.
  ASSERT_EQ(f.runs_of(once.id).size(), 1U);
  EXPECT_EQ(f.runs_of(once.id)[0].trigger.label, "Once at 2026-03-10 09:30 UTC");
  EXPECT_FALSE(f.host->store().find(once.id)->enabled);
  ASSERT_EQ(f.runs_of(missed.id).size(), 1U);
  EXPECT_EQ(f.runs_of(missed.id)[0].status, RunStatus::Skipped);
  EXPECT_TRUE(f.host->store().find(missed.id)->enabled);
  // A picked time on an occurrence makes one run, named after the schedule,
  // and the pick is used up.
  ASSERT_EQ(f.runs_of(picked.id).size(), 1U);
  EXPECT_EQ(f.runs_of(picked.id)[0].trigger.label, "Daily at 09:00");
  EXPECT_FALSE(f.host->store().state_of(picked.id).next_run_override);
}

TEST(SchedulerRoundTest, LabelsOfThePresets) {
  struct LabelCase {
    api::ScheduleTrigger trigger;
    const char* label;
  };
  const std::vector<LabelCase> cases = {
      {{.preset = api::SchedulePreset::Hourly, .minute = 5, .tz = "Europe/Berlin"}, "Hourly at :05 (Europe/Berlin)"},
      {{.preset = api::SchedulePreset::Daily}, "Daily at 09:00"},
      {{.preset = api::SchedulePreset::Weekdays, .time = "07:30"}, "Weekdays at 07:30"},
      {{.preset = api::SchedulePreset::Weekly, .days = {api::DayName::Mon, api::DayName::Fri}}, "Mon, Fri at 09:00"},
      {{.preset = api::SchedulePreset::Monthly, .day_of_month = 15}, "Monthly on day 15 at 09:00"},
      {{.preset = api::SchedulePreset::Cron, .cron = "*/5 * * * *", .tz = "UTC"}, "Cron */5 * * * *"},
      {{.preset = api::SchedulePreset::Once}, "Once"},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(schedule_label(c.trigger), c.label);
  EXPECT_EQ(schedule_trigger(at("2026-01-05T09:00:00Z"), at("2026-01-05T09:00:10Z"), false, "").event_id,
            "schedule:2026-01-05T09:00:00+00:00");
}

}  // namespace
}  // namespace tessarin::engine::automations
