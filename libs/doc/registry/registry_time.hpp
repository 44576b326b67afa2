// A point in time as the registry's typed records hold it: whole
// milliseconds since the epoch. Its JSON form is the one the RPC items carry,
// RFC 3339 text in UTC, "2026-01-02T03:04:05Z", with a three-digit fraction
// only when the milliseconds are not zero; the stored rows keep plain
// milliseconds (`RawChat` and its kin). The records' own times of finer
// grain (`proto::UtcTime`) write six or nine digits where they need them.
//
// A plain value, safe to read from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::registry {

struct RegistryTime {
  std::chrono::sys_time<std::chrono::milliseconds> at{};
  friend auto operator<=>(const RegistryTime&, const RegistryTime&) = default;
};

// Milliseconds since the epoch as a record's time; a time outside the
// dates a record can show (some 262,000 years either side of year 0) becomes
// the epoch.
RegistryTime registry_time(std::int64_t ms);
std::int64_t registry_ms(RegistryTime time);

// Years outside 0000 to 9999 are written as the nearest end of that range.
std::string format_time_text(const RegistryTime& time);
Result<RegistryTime> parse_time_text(std::string_view text);
TESSARIN_JSON_TEXT(RegistryTime, parse_time_text, format_time_text);

}  // namespace tessarin::registry
