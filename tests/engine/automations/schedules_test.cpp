// Schedule presets, cron patterns in IANA zones with their clock changes,
// jitter, next runs and quiet hours.
#include <gtest/gtest.h>

#include <chrono>

#include "base/time/rfc3339.hpp"
#include "engine/automations/quiet_window.hpp"
#include "engine/automations/schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

using api::DayName;
using api::SchedulePreset;
using api::ScheduleTrigger;

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Sets nothing but the preset. The cases below lean on what an unset field comes to: minute 0 for
// hourly, 09:00 for the daily, weekday, weekly and monthly presets, day 1 for monthly, and UTC for
// the zone.
ScheduleTrigger trigger(SchedulePreset preset) {
  ScheduleTrigger t;
  t.preset = preset;
  return t;
}

struct PresetCase {
  std::string label;
  ScheduleTrigger trigger;
  std::string pattern;  // the cron text the preset stands for, or the error
  // Decides how the pattern text is read: as cron text to parse and compare when true, as the
  // exact error message when false.
  bool ok = true;
};

// Takes the trigger by value and returns the changed copy, so that a table row can build its
// trigger in a single expression.
ScheduleTrigger with(ScheduleTrigger t, auto&& change) {
  change(t);
  return t;
}

TEST(ScheduleTest, PresetsBuildTheirPatternOrFailWithTheirText) {
  // Rows with two faults pin the order of the checks. Weekly with the time "x" and no days reports
  // the time, and a daily trigger with both a bad zone and a bad time reports the zone. A field
  // the preset does not use is not checked: hourly passes with the time "nope". Sunday counts as 0
  // and repeated days fold into one, so Sun, Mon, Mon, Fri becomes 0,1,5. Zone names are
  // case-sensitive, which is why "europe/paris" is refused.
  const std::vector<PresetCase> cases = {
      {"hourly at minute 5", with(trigger(SchedulePreset::Hourly), [](auto& t) { t.minute = 5; }), "5 * * * *"},
      {"hourly at minute 60", with(trigger(SchedulePreset::Hourly), [](auto& t) { t.minute = 60; }),
       "The minute must be between 0 and 59", false},
      {"hourly ignores a bad time", with(trigger(SchedulePreset::Hourly), [](auto& t) { t.time = "nope"; }),
       "0 * * * *"},
      {"daily 7:05", with(trigger(SchedulePreset::Daily), [](auto& t) { t.time = "7:05"; }), "5 7 * * *"},
      {"daily without time", trigger(SchedulePreset::Daily), "0 9 * * *"},
      {"daily 25:00", with(trigger(SchedulePreset::Daily), [](auto& t) { t.time = "25:00"; }),
       "\"25:00\" is not a time (HH:MM)", false},
      {"weekdays", trigger(SchedulePreset::Weekdays), "0 9 * * 1-5"},
      {"weekly without days", trigger(SchedulePreset::Weekly), "Pick at least one day for a weekly schedule", false},
      {"weekly sat and sun", with(trigger(SchedulePreset::Weekly), [](auto& t) { t.days = {DayName::Sat, DayName::Sun}; }),
       "0 9 * * 0,6"},
      {"weekly repeats folded",
       with(trigger(SchedulePreset::Weekly),
            [](auto& t) { t.days = {DayName::Sun, DayName::Mon, DayName::Mon, DayName::Fri}; }),
       "0 9 * * 0,1,5"},
      {"weekly checks the time first",
       with(trigger(SchedulePreset::Weekly), [](auto& t) { t.time = "x"; }), "\"x\" is not a time (HH:MM)", false},
      {"monthly default day", trigger(SchedulePreset::Monthly), "0 9 1 * *"},
      {"monthly day 0", with(trigger(SchedulePreset::Monthly), [](auto& t) { t.day_of_month = 0; }),
       "The day of the month must be between 1 and 31", false},
      {"monthly day 32", with(trigger(SchedulePreset::Monthly), [](auto& t) { t.day_of_month = 32; }),
       "The day of the month must be between 1 and 31", false},
      {"cron trimmed", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "  0 9 * * 1-5 "; }),
       "0 9 * * 1-5"},
      {"cron names", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "0 9 * jan,Feb MON-fri"; }),
       "0 9 * 1,2 1-5"},
      {"cron missing", trigger(SchedulePreset::Cron), "A custom schedule needs a cron expression", false},
      {"cron blank", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "  "; }),
       "A custom schedule needs a cron expression", false},
      {"cron @daily", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "@daily"; }),
       "A cron expression has 5 fields: minute hour day month weekday", false},
      {"cron four fields", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "0 9 * *"; }),
       "A cron expression has 5 fields: minute hour day month weekday", false},
      {"cron out of range", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "61 * * * *"; }),
       "Invalid schedule 61 * * * *: minute: 61 is out of range 0-59", false},
      {"cron backwards range", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "0 9 * * 5-1"; }),
       "Invalid schedule 0 9 * * 5-1: day of week: the range 5-1 runs backwards", false},
      {"cron step zero", with(trigger(SchedulePreset::Cron), [](auto& t) { t.cron = "*/0 * * * *"; }),
       "Invalid schedule */0 * * * *: minute: \"0\" is not a step", false},
      {"once without at", trigger(SchedulePreset::Once), "A one-time schedule needs a time", false},
      {"zone checked first",
       with(trigger(SchedulePreset::Daily), [](auto& t) { t.tz = "europe/paris"; t.time = "x"; }),
       "europe/paris is not an IANA time zone", false},
      {"zone trimmed", with(trigger(SchedulePreset::Daily), [](auto& t) { t.tz = " Europe/Paris "; }), "0 9 * * *"},
      {"empty zone is UTC", with(trigger(SchedulePreset::Daily), [](auto& t) { t.tz = ""; }), "0 9 * * *"},
  };
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto schedule = parse_cron_schedule(c.trigger);
    if (!c.ok) {
      // Must stop the test here: the next line reads the error, which exists only when parsing
      // failed.
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error().message(), c.pattern);
      continue;
    }
    ASSERT_TRUE(schedule) << schedule.error().message();
    ASSERT_TRUE(schedule->cron);
    // The expected text goes through the pattern parser too, so parsed patterns are compared, not
    // spellings: "jan,Feb MON-fri" has to equal "1,2 1-5".
    EXPECT_EQ(*schedule->cron, parse_cron_pattern(c.pattern).value());
  }
}

TEST(ScheduleTest, ZonesAreTrimmedExactNames) {
  EXPECT_EQ(parse_time_zone(" Europe/Paris ").value().name(), "Europe/Paris");
  // An empty name is not an error but means UTC, unlike an unknown name, which is refused with its
  // text quoted back.
  EXPECT_EQ(parse_time_zone("").value().name(), "UTC");
  EXPECT_EQ(parse_time_zone("Mars/Olympus").error().message(), "Mars/Olympus is not an IANA time zone");
  // The day-of-month and weekday fields combine: either matches when both restrict.
  const CronPattern either = parse_cron_pattern("0 0 13 * 5").value();
  EXPECT_TRUE(either.days_restricted && either.weekdays_restricted);
  EXPECT_FALSE(parse_cron_pattern("0 0 */1 * 0-7").value().days_restricted);
  EXPECT_FALSE(parse_cron_pattern("0 0 * * 0-7").value().weekdays_restricted);
}

struct NextCase {
  std::string label;
  std::string pattern;
  std::string zone;
  std::string after;
  // Empty when the pattern has no date to match at all.
  std::optional<std::string> expected;
};

TEST(ScheduleTest, NextOccurrenceFollowsTheLocalClock) {
  // Expected instants are local times turned into UTC. Berlin at 09:00 is 08:00Z in winter (+1)
  // and 07:00Z in summer (+2). On 2026-03-29 its clock jumps at 01:00Z, so the missing 02:30 moves
  // to 03:00 local, which is 01:00Z; asked from 01:00Z itself, the answer is the next day's 02:30,
  // 00:30Z. On 2026-10-25 the first 02:30 is 00:30Z and the second 01:30Z; the hourly pattern
  // passes over the second as well and goes on to 03:30 local, 02:30Z.
  const std::vector<NextCase> cases = {
      {"utc daily", "0 9 * * *", "UTC", "2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z"},
      {"strictly after, sub-second", "0 9 * * *", "UTC", "2026-03-01T08:59:59.999Z", "2026-03-01T09:00:00Z"},
      {"berlin winter", "0 9 * * *", "Europe/Berlin", "2026-01-10T00:00:00Z", "2026-01-10T08:00:00Z"},
      {"berlin summer", "0 9 * * *", "Europe/Berlin", "2026-07-10T00:00:00Z", "2026-07-10T07:00:00Z"},
      // Clocks go 02:00 -> 03:00: a single-time pattern runs at 03:00 local.
      {"berlin gap daily", "30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      // From the gap's last second before it, or just short of it, the run
      // moved to its end is still ahead.
      {"berlin gap, last second before", "30 2 * * *", "Europe/Berlin", "2026-03-29T00:59:59Z",
       "2026-03-29T01:00:00Z"},
      {"berlin gap, inside the last second", "30 2 * * *", "Europe/Berlin", "2026-03-29T00:59:59.750Z",
       "2026-03-29T01:00:00Z"},
      {"berlin gap, at its end", "30 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"new york gap, last second before", "0 2 * * *", "America/New_York", "2026-03-08T06:59:59Z",
       "2026-03-08T07:00:00Z"},
      {"on a local minute, strictly after", "30 * * * *", "Europe/Berlin", "2026-03-29T01:30:00Z",
       "2026-03-29T02:30:00Z"},
      // A pattern of several times skips the missing ones.
      {"berlin gap hourly", "30 * * * *", "Europe/Berlin", "2026-03-29T00:31:00Z", "2026-03-29T01:30:00Z"},
      // Clocks go 03:00 -> 02:00: 02:30 happens twice and runs the first time.
      {"berlin repeat first", "30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"berlin repeat once", "30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"berlin repeat hourly", "30 * * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-25T02:30:00Z"},
      {"new york gap", "0 2 * * *", "America/New_York", "2026-03-07T12:00:00Z", "2026-03-08T07:00:00Z"},
      // Lord Howe moves half an hour: 02:00 -> 02:30.
      {"lord howe gap", "15 2 * * *", "Australia/Lord_Howe", "2026-10-03T00:00:00Z", "2026-10-03T15:30:00Z"},
      {"lord howe repeat", "45 1 * * *", "Australia/Lord_Howe", "2026-04-04T00:00:00Z", "2026-04-04T14:45:00Z"},
      {"kathmandu", "0 9 * * *", "Asia/Kathmandu", "2026-05-01T00:00:00Z", "2026-05-01T03:15:00Z"},
      {"weekday or day of month", "0 0 13 * 5", "UTC", "2026-02-01T00:00:00Z", "2026-02-06T00:00:00Z"},
      {"leap day", "0 0 29 2 *", "UTC", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"never", "0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", std::nullopt},
      {"31st skips short months", "0 12 31 * *", "UTC", "2026-04-01T00:00:00Z", "2026-05-31T12:00:00Z"},
      {"year end", "59 23 31 12 *", "UTC", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Built by hand instead of through parse_cron_schedule, so the trigger checks play no part and
    // a failure points at the search for the next time.
    const Schedule schedule{parse_cron_pattern(c.pattern).value(), std::nullopt, parse_time_zone(c.zone).value()};
    const auto next = next_occurrence(schedule, at(c.after));
    if (!c.expected) {
      // February 30 has no match, so the search must give up by itself. It may not do so too
      // early: the leap day row starts at 2026-01-01 and has to reach 2028-02-29, more than two
      // years on.
      EXPECT_FALSE(next);
      continue;
    }
    ASSERT_TRUE(next);
    // Comparing the formatted text also shows that no fraction is carried over: a search from
    // 08:59:59.999 must land on 09:00:00 exactly.
    EXPECT_EQ(format_rfc3339(*next), *c.expected);
  }
}

TEST(ScheduleTest, OnceRunsOnlyInTheFuture) {
  ScheduleTrigger once = trigger(SchedulePreset::Once);
  once.at = proto::UtcTime{at("2026-05-01T10:00:00Z")};
  const Schedule schedule = parse_cron_schedule(once).value();
  EXPECT_EQ(next_occurrence(schedule, at("2026-05-01T09:59:59Z")), at("2026-05-01T10:00:00Z"));
  // The limit is strict, as for cron patterns: asked at its own instant, a one-time schedule has
  // nothing left, so it cannot run twice.
  EXPECT_FALSE(next_occurrence(schedule, at("2026-05-01T10:00:00Z")));
}

TEST(ScheduleTest, JitterAndNextRun) {
  // The offset, in seconds, depends on the id alone, so an automation keeps the same one from run
  // to run. The value 56 for "abc" is what the expected times below add.
  EXPECT_EQ(jitter("abc"), 56U);
  // The bound is inclusive and holds for an empty id too.
  for (const char* id : {"", "a", "automation-1", "zzz"}) EXPECT_LE(jitter(id), 90U);

  api::Automation automation;
  automation.id = "abc";
  ScheduleTrigger daily = trigger(SchedulePreset::Daily);
  ScheduleTrigger hourly = trigger(SchedulePreset::Hourly);
  hourly.minute = 30;
  // This trigger does not parse. It must be passed over without spoiling the next run of the two
  // good ones beside it.
  ScheduleTrigger broken = trigger(SchedulePreset::Daily);
  broken.tz = "Nowhere/Else";
  // From 10:00 the daily trigger is next due at 09:00 tomorrow and the hourly one at 10:30, so the
  // answer is 10:30 plus 56 seconds. Counted from a last check at 08:40, the daily 09:00 comes
  // before the hourly 09:30 and gives 09:00:56, although that already lies before now.
  automation.triggers = {broken, daily, hourly};
  const Timestamp now = at("2026-03-01T10:00:00Z");
  // The earliest parsed trigger from now, plus the jitter.
  EXPECT_EQ(next_run(automation, std::nullopt, std::nullopt, now), at("2026-03-01T10:30:56Z"));
  // The last check counts instead of now.
  EXPECT_EQ(next_run(automation, at("2026-03-01T08:40:00Z"), std::nullopt, now), at("2026-03-01T09:00:56Z"));
  // An earlier override wins, with the jitter added to it too.
  EXPECT_EQ(next_run(automation, std::nullopt, at("2026-03-01T10:05:00Z"), now), at("2026-03-01T10:05:56Z"));
  automation.triggers = {broken};
  // With no trigger that parses and no override there is no next run, rather than an error.
  EXPECT_FALSE(next_run(automation, std::nullopt, std::nullopt, now));
  // A zone that cannot be read falls back to UTC here, while parsing a schedule with it fails.
  EXPECT_EQ(automation_time_zone(automation.triggers).name(), "UTC");
  ScheduleTrigger paris = trigger(SchedulePreset::Daily);
  paris.tz = "Europe/Paris";
  // Neither the manual trigger nor the unreadable zone ahead of it may hide the usable zone of the
  // third trigger.
  automation.triggers = {api::ManualTrigger{}, broken, paris};
  EXPECT_EQ(automation_time_zone(automation.triggers).name(), "Europe/Paris");
}

TEST(ScheduleTest, QuietWindows) {
  const TimeZone berlin = parse_time_zone("Europe/Berlin").value();
  // Equal ends are refused because they could mean an empty window as well as a whole day.
  EXPECT_EQ(QuietWindow::parse({"22:00", "22:00"}, berlin).error().message(),
            "Quiet hours start and end at the same time");
  EXPECT_EQ(QuietWindow::parse({"22:00", "7:60"}, berlin).error().message(), "\"7:60\" is not a time (HH:MM)");
  // The start is later than the end, so this window crosses midnight and is made of an evening
  // part and a morning part. The start belongs to it and the end does not: 22:00 is quiet, 07:00
  // is not.
  const QuietWindow night = QuietWindow::parse({"22:00", "07:00"}, berlin).value();
  EXPECT_TRUE(night.contains(at("2026-01-10T21:00:00Z")));   // 22:00 local
  EXPECT_TRUE(night.contains(at("2026-01-10T05:59:00Z")));   // 06:59 local
  EXPECT_FALSE(night.contains(at("2026-01-10T06:00:00Z")));  // 07:00 local
  EXPECT_FALSE(night.contains(at("2026-01-10T20:59:00Z")));
  // Noon UTC is outside the window, and the instant comes back unchanged, so a caller need not ask
  // contains first.
  EXPECT_EQ(night.end_after(at("2026-01-10T12:00:00Z")), at("2026-01-10T12:00:00Z"));
  EXPECT_EQ(night.end_after(at("2026-01-10T22:00:00Z")), at("2026-01-11T06:00:00Z"));  // evening part: next day
  EXPECT_EQ(night.end_after(at("2026-01-11T01:00:00Z")), at("2026-01-11T06:00:00Z"));  // morning part: same day
  // A window ending inside the skipped hour ends when the clock exists again.
  const QuietWindow into_gap = QuietWindow::parse({"01:00", "02:30"}, berlin).value();
  // 00:10Z is 01:10 winter time. The end at 02:30 is missing that night, and the clock next exists
  // at 03:00, which is 01:00Z.
  EXPECT_EQ(into_gap.end_after(at("2026-03-29T00:10:00Z")), at("2026-03-29T01:00:00Z"));
  // On the night the clocks go back, 02:00 to 03:00 comes twice: the window
  // ends at the earlier 02:30, and the second pass through 02:10 is quiet
  // again by the clock on the wall.
  EXPECT_EQ(into_gap.end_after(at("2026-10-24T23:10:00Z")), at("2026-10-25T00:30:00Z"));  // 01:10 summer time
  // The first 02:30 is already outside. The window is judged by the local time alone, so it opens
  // again when the clock falls back to 02:00.
  EXPECT_FALSE(into_gap.contains(at("2026-10-25T00:30:00Z")));
  EXPECT_TRUE(into_gap.contains(at("2026-10-25T01:10:00Z")));  // 02:10 winter time
  EXPECT_EQ(into_gap.end_after(at("2026-10-25T01:10:00Z")), at("2026-10-25T01:30:00Z"));
  EXPECT_FALSE(into_gap.contains(at("2026-10-25T01:30:00Z")));
  // A window within one day, in summer: Berlin is two hours ahead, so 07:00Z is the 09:00 start,
  // which is in, and 15:00Z is the 17:00 end, which is out.
  const QuietWindow day = QuietWindow::parse({"09:00", "17:00"}, berlin).value();
  EXPECT_TRUE(day.contains(at("2026-07-01T07:00:00Z")));
  EXPECT_FALSE(day.contains(at("2026-07-01T15:00:00Z")));
}

}  // namespace
}  // namespace tessarin::engine::automations
