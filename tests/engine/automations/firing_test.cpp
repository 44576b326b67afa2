// A scheduler round's schedules: first sight, the 120 s lag, catch-up or a
// skipped run, the engine's offline time, once-schedules, a run-picked time
// on an occurrence, events never acted on twice, and the window's end kept
// by every round; in UTC and in zones whose clocks change.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/automations/firing.hpp"
#include "engine/automations/schedules.hpp"
#include "engine/automations/time_zones.hpp"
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

// A zone's local wall-clock time as an instant (the earlier one when the
// time repeats).
Timestamp local_at(std::string_view zone, date::local_days day, int hour, int minute) {
  const TimeZone tz = parse_time_zone(zone).value();
  return map_local(tz, LocalMinute{day} + std::chrono::hours{hour} + std::chrono::minutes{minute}).at;
}

// A zone and the day whose 09:00 the cases look at: in the zones with
// summer time, the day after the clocks moved on, so that a window of two
// days holds the change.
struct Zone {
  const char* name;
  date::local_days day;
};
const std::vector<Zone> zones = {
    {"UTC", date::local_days{date::year{2026} / 3 / 10}},
    {"Europe/Berlin", date::local_days{date::year{2026} / 3 / 30}},
    {"America/New_York", date::local_days{date::year{2026} / 3 / 9}},
};

struct Case {
  const char* name;
  int last_check_days_before;  // at 08:00 local
  // From the automation's jitter on: the round's time is due + jitter + lag.
  std::chrono::seconds lag;
  api::CatchUp catch_up;
  // Their summaries, oldest first, with "D-n" for the local 09:00 n days
  // before the zone's day.
  std::vector<std::string> runs;
};

TEST(SchedulerRoundTest, DailyScheduleOutcomes) {
  const std::vector<Case> cases = {
      {"on time", 0, 60s, api::CatchUp::Latest, {"queued D-0 on-time"}},
      {"at the lag's edge", 0, 120s, api::CatchUp::Latest, {"queued D-0 on-time"}},
      {"late, caught up", 0, 300s, api::CatchUp::Latest, {"queued D-0 catch-up"}},
      {"late, not caught up", 0, 300s, api::CatchUp::None, {R"(skipped D-0 {"code":"missed"})"}},
      {"two missed before", 2, 60s, api::CatchUp::Latest,
       {R"(skipped D-2 {"code":"missed"})", R"(skipped D-1 {"code":"missed"})", "queued D-0 on-time"}},
      {"nothing due yet", 0, -30s, api::CatchUp::Latest, {}},
  };
  for (const Zone& zone : zones)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone.name) + ": " + c.name);
      auto nine = [&](int days_before) { return local_at(zone.name, zone.day - date::days{days_before}, 9, 0); };
      fixtures::RunFixture f;
      // The engine was running all along: nothing was missed while it was off.
      f.now = at("2026-03-01T00:00:00Z");
      f.reopen();
      api::Automation a = fixtures::daily_automation();
      std::get<api::ScheduleTrigger>(a.triggers[0]).tz = zone.name;
      a.policy.catch_up = c.catch_up;
      a = f.put(a, local_at(zone.name, zone.day - date::days{c.last_check_days_before}, 8, 0));
      const auto j = std::chrono::seconds{jitter(a.id)};
      f.now = nine(0) + j + c.lag;
      f.await(fire_schedules(f.host, f.now, {}));
      std::vector<std::string> got;
      for (const AutomationRun& run : f.runs_of(a.id)) got.push_back(summary(run));
      std::vector<std::string> expected;
      for (std::string run : c.runs) {
        for (int n = 0; n <= 2; ++n)
          if (auto p = run.find("D-" + std::to_string(n)); p != std::string::npos)
            run.replace(p, 3, format_rfc3339(nine(n)));
        expected.push_back(std::move(run));
      }
      EXPECT_EQ(got, expected);
      // Found something or not, the window ends at the cutoff.
      EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now - j);
    }
}

// An engine that has run for hours with nothing due: its rounds moved the
// last check along, so a daily 18:00 schedule moved to 09:00 at 15:00 does
// not run today's 09:00 as missed; tomorrow's 09:00 runs on time. Across a
// change of the clocks where the zone has one.
TEST(SchedulerRoundTest, AScheduleMovedEarlierAfterHoursOfEmptyRoundsRunsNothingMissed) {
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.name);
    const date::local_days today = zone.day - date::days{1};
    fixtures::RunFixture f;
    f.now = at("2026-03-01T00:00:00Z");
    f.reopen();
    api::Automation a = fixtures::daily_automation();
    std::get<api::ScheduleTrigger>(a.triggers[0]).tz = zone.name;
    std::get<api::ScheduleTrigger>(a.triggers[0]).time = "18:00";
    a = f.put(a, local_at(zone.name, today - date::days{1}, 17, 0));
    const auto j = std::chrono::seconds{jitter(a.id)};
    // Yesterday's 18:00 runs; then a round every 20 minutes until 15:00.
    f.now = local_at(zone.name, today - date::days{1}, 18, 0) + j + 30s;
    f.await(fire_schedules(f.host, f.now, {}));
    ASSERT_EQ(f.runs_of(a.id).size(), 1U);
    const Timestamp three_pm = local_at(zone.name, today, 15, 0);
    while (f.now + 20min < three_pm) {
      f.now += 20min;
      f.await(fire_schedules(f.host, f.now, {}));
      EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now - j);
    }
    f.now = three_pm;
    std::get<api::ScheduleTrigger>(a.triggers[0]).time = "09:00";
    a = f.host->save_automation(a, false).value();
    f.now = three_pm + 60s;
    f.await(fire_schedules(f.host, f.now, {}));
    EXPECT_EQ(f.runs_of(a.id).size(), 1U);
    EXPECT_TRUE(f.ops->notices.empty()) << f.ops->notices.front().second;

    f.now = local_at(zone.name, zone.day, 9, 0) + j + 30s;
    f.await(fire_schedules(f.host, f.now, {}));
    const std::vector<AutomationRun> runs = f.runs_of(a.id);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(summary(runs[1]), "queued " + format_rfc3339(local_at(zone.name, zone.day, 9, 0)) + " on-time");
    EXPECT_TRUE(f.ops->notices.empty());
  }
}

// A round whose cutoff falls in the last second before a skipped hour: the
// day's run, moved to the end of the gap, is due in the next round and runs
// on time.
TEST(SchedulerRoundTest, ACutoffJustBeforeASkippedHourLosesNoRun) {
  struct GapCase {
    const char* zone;
    const char* time;
    const char* cutoff;
    const char* moved_to;
  };
  const std::vector<GapCase> cases = {
      {"Europe/Berlin", "02:30", "2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "02:30", "2026-03-29T00:59:59.400Z", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "02:00", "2026-03-29T00:59:00Z", "2026-03-29T01:00:00Z"},
      {"America/New_York", "02:15", "2026-03-08T06:59:59Z", "2026-03-08T07:00:00Z"},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.cutoff);
    fixtures::RunFixture f;
    f.now = at("2026-03-01T00:00:00Z");
    f.reopen();
    api::Automation a = fixtures::daily_automation();
    std::get<api::ScheduleTrigger>(a.triggers[0]).tz = c.zone;
    std::get<api::ScheduleTrigger>(a.triggers[0]).time = c.time;
    a = f.put(a, at(c.cutoff) - 30min);
    const auto j = std::chrono::seconds{jitter(a.id)};
    f.now = at(c.cutoff) + j;
    f.await(fire_schedules(f.host, f.now, {}));
    EXPECT_TRUE(f.runs_of(a.id).empty());
    EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, at(c.cutoff));
    f.now = at(c.moved_to) + j + 45s;
    f.await(fire_schedules(f.host, f.now, {}));
    const std::vector<AutomationRun> runs = f.runs_of(a.id);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(summary(runs[0]), "queued " + format_rfc3339(at(c.moved_to)) + " on-time");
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

// The wall clock set back an hour after a */5 schedule fired at 10:00: the
// last check, stored at the fast clock, lies ahead of now. The schedule
// goes on from the present (its next run counted from now; 09:00, due just
// before the round, and 09:05 on time), records nothing as missed, and the
// 10:00 occurrence it fired before the step does not fire again when the
// clock gets there.
TEST(SchedulerRoundTest, AClockSetBackGoesOnFromThePresentAndFiresNothingTwice) {
  fixtures::RunFixture f;
  f.now = at("2026-03-10T09:50:00Z");
  f.reopen();
  api::Automation a = fixtures::daily_automation();
  auto& every_five = std::get<api::ScheduleTrigger>(a.triggers[0]);
  every_five.preset = api::SchedulePreset::Cron;
  every_five.cron = "*/5 * * * *";
  a = f.put(a, at("2026-03-10T09:58:00Z"));
  const auto j = std::chrono::seconds{jitter(a.id)};
  f.now = at("2026-03-10T10:00:30Z") + j;
  f.await(fire_schedules(f.host, f.now, {}));
  ASSERT_EQ(f.runs_of(a.id).size(), 1U);
  const Timestamp stored = f.host->store().state_of(a.id).last_check->at;

  f.now = at("2026-03-10T09:00:10Z") + j;
  EXPECT_EQ(next_run(a, stored, std::nullopt, f.now), at("2026-03-10T09:05:00Z") + j);
  f.await(fire_schedules(f.host, f.now, {}));
  EXPECT_EQ(f.host->store().state_of(a.id).last_check->at, f.now - j);
  EXPECT_EQ(f.runs_of(a.id).size(), 2U);

  // A round every five minutes until the clock is past where it was.
  for (Timestamp t = at("2026-03-10T09:05:30Z"); t <= at("2026-03-10T10:10:30Z"); t += 5min) {
    f.now = t + j;
    f.await(fire_schedules(f.host, f.now, {}));
  }
  std::map<std::string, int> fired;
  for (const AutomationRun& run : f.runs_of(a.id)) {
    ASSERT_TRUE(run.trigger.scheduled_for);
    ++fired[format_rfc3339(run.trigger.scheduled_for->at)];
    EXPECT_FALSE(run.skip_reason && (std::holds_alternative<skip::Missed>(*run.skip_reason) ||
                                     std::holds_alternative<skip::EngineOffline>(*run.skip_reason)))
        << summary(run);
  }
  std::map<std::string, int> expected;
  for (Timestamp t = at("2026-03-10T09:00:00Z"); t <= at("2026-03-10T10:10:00Z"); t += 5min)
    expected[format_rfc3339(t)] = 1;
  EXPECT_EQ(fired, expected);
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
