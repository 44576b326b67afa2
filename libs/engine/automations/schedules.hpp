// Schedule triggers as cron schedules in a time zone: the preset's pattern,
// the occurrences after an instant, an automation's jitter and next run.
//
// A schedule that saves is a schedule that runs: validation, the snapshot
// and the scheduler all go through these. Pure functions, safe from any
// thread (the zone database loads once, on first use).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/automations/automation.hpp"
#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "engine/automations/cron_pattern.hpp"
#include "engine/automations/time_zones.hpp"

namespace tessarin::engine::automations {

struct Schedule {
  std::optional<CronPattern> cron;  // absent for a one-time schedule
  std::optional<Timestamp> at;      // the one-time schedule's instant
  TimeZone tz;
};

// The preset's cron pattern text ("5 7 * * *"), checked in the order: zone,
// clock time (presets with a time), the preset's own check, the pattern.
// Failures are the user-facing texts.
Result<Schedule> parse_cron_schedule(const api::automations::ScheduleTrigger& trigger);

// The first instant later than `after` whose local wall-clock time matches at
// second 0. A local time skipped by a clock change is dropped, except for a
// pattern of one minute and one hour, which runs at the first local time
// after the gap (within two hours); of a repeated local time the earlier
// instant counts. None past the search horizon.
std::optional<Timestamp> next_occurrence(const Schedule& schedule, Timestamp after);

// The zone of the first schedule trigger whose `tz` parses; UTC otherwise.
TimeZone automation_time_zone(std::span<const api::automations::Trigger> triggers);

// 0 to 90 seconds, fixed for an automation id: spreads automations that
// share a schedule over a minute and a half.
std::uint32_t jitter(std::string_view automation_id);

// The automation's next run: the earliest of the override and every schedule
// trigger's next occurrence after `from` (the last check, else now; now when
// the last check lies ahead of it), plus the jitter. Triggers that do not
// parse are left out.
std::optional<Timestamp> next_run(const api::automations::Automation& automation, std::optional<Timestamp> last_check,
                                  std::optional<Timestamp> next_run_override, Timestamp now);

}  // namespace tessarin::engine::automations
