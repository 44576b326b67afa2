// Small shared utilities: the home and scratch folders of project-less
// chats, Windows absolute paths, a 35-day time horizon, a project's display
// name, clock times and cron conversions of automation schedules, and the
// defaults of automation triggers.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"

namespace tessarin::proto {

// "~" stands for the home folder; callers expand it.
inline constexpr std::string_view scratch_root = "~/.tessarin/scratch";

// Empty, "~" or "~/" after trimming white space.
bool is_home_path(std::string_view path);
// A direct child of the scratch root (after trimming).
bool is_scratch_path(std::string_view path);
// scratch root + "/" + the UTC date of `now` ("%Y-%m-%d"), then "-" and the
// last 8 ASCII letters and digits of `text`, lower-cased, when it has any.
std::string dated_slug(std::string_view text, Timestamp now);

namespace windows_path {

struct AbsoluteRoot {
  std::string path;          // with every "/" turned into "\"
  std::size_t prefix_length;  // 3 for "C:\", 7 for "\\?\C:\", 0 for shares
  friend bool operator==(const AbsoluteRoot&, const AbsoluteRoot&) = default;
};

// Nullopt when the path is not a Windows absolute path.
std::optional<AbsoluteRoot> absolute_root(std::string_view path);

}  // namespace windows_path

// a later than b by more than nothing and at most 35 days.
bool within_35_days(Timestamp a, Timestamp b);

// The name when it has more than white space (returned untrimmed), else the
// last component of the path (split at "/" or "\" after trailing separators
// are removed), else the path itself.
std::string name_or_folder_name(std::optional<std::string_view> name, std::string_view path);

struct ClockTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

// "H:MM" or "HH:MM" (trimmed); fails with "\"TEXT\" is not a time (HH:MM)".
Result<ClockTime> parse_clock_time(std::string_view text);

namespace schedule {

inline constexpr std::string_view default_time_zone = "UTC";

// Monday 0 ... Sunday 6 to cron's Sunday 0, Monday 1 ... Saturday 6.
std::vector<std::uint8_t> weekdays_to_cron(std::span<const std::uint8_t> weekdays);
std::vector<std::string> numbers_to_strings(std::span<const std::uint8_t> numbers);

}  // namespace schedule

namespace automations {

// A filter of a pull-request trigger.
struct PrTriggerFilter {
  std::string field;
  std::string op;
  std::vector<std::string> value;
  friend bool operator==(const PrTriggerFilter&, const PrTriggerFilter&) = default;
};
TESSARIN_JSON_RECORD(PrTriggerFilter, "PrTriggerFilter", (field, "field", required), (op, "operator", required),
                     (value, "value", required));

// Only pull requests by the repository's owners, members and collaborators.
std::vector<PrTriggerFilter> default_pr_filters();

// The first item whose `name` equals `name` exactly.
template <class T>
const T* find_by_name(std::span<const T> items, std::string_view name) {
  for (const T& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace automations

}  // namespace tessarin::proto
