// Five-field cron patterns (minute hour day-of-month month day-of-week) and
// the search for the next local wall-clock minute that matches one.
//
// Fields take "*", numbers, month and weekday names (JAN, MON; any case),
// ranges "a-b", lists "a,b" and steps "*/n", "a/n", "a-b/n"; weekday 7 is
// Sunday. When both day fields restrict the days (neither covers every
// value), a day matches when either matches; otherwise both must.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <chrono>

#include <date/date.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::automations {

using LocalMinute = date::local_time<std::chrono::minutes>;

struct CronPattern {
  std::uint64_t minutes = 0;   // bit m for minute m
  std::uint32_t hours = 0;     // bit h
  std::uint32_t days = 0;      // bit d, 1 to 31
  std::uint16_t months = 0;    // bit m, 1 to 12
  std::uint8_t weekdays = 0;   // bit w, Sunday 0
  bool days_restricted = false;
  bool weekdays_restricted = false;

  // Exactly one minute and one hour: the shape that runs after a skipped
  // local hour instead of dropping the day's run.
  bool single_time() const;
  friend bool operator==(const CronPattern&, const CronPattern&) = default;
};

// Fails with a text naming the field and the fault, e.g.
// "minute: 60 is out of range 0-59".
Result<CronPattern> parse_cron_pattern(std::string_view text);

// The years after `from` the local search gives up in: long enough for any
// February 29, short enough that a pattern that never matches stops at once.
inline constexpr int cron_search_years = 9;

// The first local minute at or after `from` that matches, or none within the
// search horizon.
std::optional<LocalMinute> next_local_match(const CronPattern& pattern, LocalMinute from);

}  // namespace tessarin::engine::automations
