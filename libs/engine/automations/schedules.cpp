/*
 * Turns schedule triggers into run times. A trigger becomes cron text and then a parsed pattern in
 * its zone, or a fixed instant when it runs once; the search walks the pattern's matching local
 * minutes and maps each back to an instant. The next run is the earliest candidate among the
 * triggers and the override, shifted by a delay derived from the automation's id. Nothing is kept
 * between calls.
 */
#include "engine/automations/schedules.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/text/unicode.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

// The longest gap a one-time-of-day pattern waits out instead of skipping.
constexpr auto longest_gap = std::chrono::hours{2};

// A missing time counts as 09:00; one that is present but malformed is an error, not the default.
Result<proto::ClockTime> trigger_time(const api::ScheduleTrigger& trigger) {
  return proto::parse_clock_time(trigger.time ? std::string_view(*trigger.time) : std::string_view("09:00"));
}

Result<std::string> preset_pattern(const api::ScheduleTrigger& trigger) {
  using api::SchedulePreset;
  // These presets return before the clock time is parsed, so a bad time in the trigger cannot fail
  // an hourly or custom schedule.
  switch (trigger.preset) {
    case SchedulePreset::Once: return std::string();
    case SchedulePreset::Hourly: {
      const unsigned minute = trigger.minute.value_or(0);
      if (minute > 59) return fail("The minute must be between 0 and 59");
      return fmt::format("{} * * * *", minute);
    }
    case SchedulePreset::Cron: {
      const std::string_view cron = trigger.cron ? text::trim(*trigger.cron) : std::string_view();
      if (cron.empty()) return fail("A custom schedule needs a cron expression");
      if (text::split_white_space(cron).size() != 5)
        return fail("A cron expression has 5 fields: minute hour day month weekday");
      return std::string(cron);
    }
    default: break;
  }
  auto time = trigger_time(trigger);
  if (!time) return fail(std::move(time.error()));
  const unsigned minute = time->minute;
  const unsigned hour = time->hour;
  switch (trigger.preset) {
    case SchedulePreset::Daily: return fmt::format("{} {} * * *", minute, hour);
    case SchedulePreset::Weekdays: return fmt::format("{} {} * * 1-5", minute, hour);
    case SchedulePreset::Weekly: {
      if (trigger.days.empty()) return fail("Pick at least one day for a weekly schedule");
      std::vector<std::uint8_t> from_monday;
      for (api::DayName day : trigger.days) from_monday.push_back(static_cast<std::uint8_t>(day));
      std::vector<std::uint8_t> numbers = proto::schedule::weekdays_to_cron(from_monday);
      // Sorted first because std::unique drops only neighbouring duplicates: 3, 1, 3 ends as 1,3
      // in the field.
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
      return fmt::format("{} {} * * {}", minute, hour, fmt::join(numbers, ","));
    }
    case SchedulePreset::Monthly: {
      const unsigned day = trigger.day_of_month.value_or(1);
      if (day < 1 || day > 31) return fail("The day of the month must be between 1 and 31");
      return fmt::format("{} {} {} * *", minute, hour, day);
    }
    default: return fail("unknown schedule preset");
  }
}

}  // namespace

Result<Schedule> parse_cron_schedule(const api::ScheduleTrigger& trigger) {
  auto tz = parse_time_zone(trigger.tz);
  if (!tz) return fail(std::move(tz.error()));
  if (trigger.preset == api::SchedulePreset::Once) {
    if (!trigger.at) return fail("A one-time schedule needs a time");
    // Not compared with the clock: an instant already past still parses, and next_occurrence then
    // finds nothing after it.
    return Schedule{.cron = std::nullopt, .at = trigger.at->at, .tz = *tz};
  }
  auto text = preset_pattern(trigger);
  if (!text) return fail(std::move(text.error()));
  auto pattern = parse_cron_pattern(*text);
  if (!pattern) return fail(fmt::format("Invalid schedule {}: {}", *text, pattern.error().message()));
  return Schedule{.cron = *pattern, .at = std::nullopt, .tz = *tz};
}

std::optional<Timestamp> next_occurrence(const Schedule& schedule, Timestamp after) {
  using namespace std::chrono;
  if (!schedule.cron) {
    if (schedule.at && *schedule.at > after) return schedule.at;
    return std::nullopt;
  }
  const CronPattern& pattern = *schedule.cron;
  // From the local minute of `after` itself, not of the second after it: an
  // `after` in the last second before a skipped hour would otherwise start
  // past the gap and lose the run moved to its end.
  LocalMinute from = date::ceil<minutes>(to_local(schedule.tz, date::floor<seconds>(after)));
  while (true) {
    const std::optional<LocalMinute> local = next_local_match(pattern, from);
    if (!local) return std::nullopt;
    const LocalMapping mapped = map_local(schedule.tz, *local);
    if (mapped.kind != LocalMapping::Kind::skipped) {
      // Strictly later, as the search can start on the minute of `after`: for 09:00:00.4 it starts
      // at 09:00, already past, and moves on to 09:01. In a repeated hour this also drops a match
      // whose earlier instant has gone by.
      if (mapped.at > after) return mapped.at;
    } else if (pattern.single_time() && to_local(schedule.tz, mapped.at) - *local <= longest_gap &&
               mapped.at > after) {
      // A daily 02:30 run on a night when 02:00 jumps to 03:00 ends here: the gap's end is 30
      // minutes past the match, so it runs at 03:00.
      return mapped.at;
    }
    from = *local + minutes{1};
  }
}

TimeZone automation_time_zone(std::span<const api::Trigger> triggers) {
  for (const api::Trigger& trigger : triggers)
    if (const auto* schedule = std::get_if<api::ScheduleTrigger>(&trigger))
      if (auto zone = parse_time_zone(schedule->tz)) return *zone;
  return utc_zone();
}

std::uint32_t jitter(std::string_view automation_id) {
  const bytes::Sha256Digest digest = bytes::sha256(automation_id);
  std::uint64_t value = 0;
  // Byte 0 ends up lowest, whatever the machine's byte order: 01 02 and six zero bytes give 513,
  // and 513 % 91 is 58 seconds.
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(digest[static_cast<std::size_t>(i)]);
  return static_cast<std::uint32_t>(value % 91);
}

std::optional<Timestamp> next_run(const api::Automation& automation, std::optional<Timestamp> last_check,
                                  std::optional<Timestamp> next_run_override, Timestamp now) {
  // A last check ahead of now is a wall clock set back: counted from, it
  // would put the next run off by the size of the step.
  const Timestamp from = std::min(last_check.value_or(now), now);
  // The override is not checked against `from`: one already past is still returned unless a
  // trigger's occurrence is earlier.
  std::optional<Timestamp> best = next_run_override;
  for (const api::Trigger& trigger : automation.triggers) {
    const auto* schedule_trigger = std::get_if<api::ScheduleTrigger>(&trigger);
    if (!schedule_trigger) continue;
    auto schedule = parse_cron_schedule(*schedule_trigger);
    if (!schedule) continue;
    if (auto t = next_occurrence(*schedule, from); t && (!best || *t < *best)) best = t;
  }
  if (!best) return std::nullopt;
  // Added after the choice, so it never changes which candidate wins, and the override gets it
  // too. The sum may be past: last check 08:00, now 10:00 and a daily 09:00 give today's 09:00
  // plus jitter, which sleep_after_round clamps to its shortest sleep.
  return *best + std::chrono::seconds{jitter(automation.id)};
}

}  // namespace tessarin::engine::automations
