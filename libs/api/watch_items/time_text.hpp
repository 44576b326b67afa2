// A registry time (whole milliseconds) as RPC items carry it: RFC 3339 text
// in UTC, "2026-01-02T03:04:05Z", with a three-digit fraction only when the
// milliseconds are not zero. The records' own times of finer grain
// (`proto::UtcTime`) write six or nine digits where they need them.
//
// A plain value, safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::api {

struct TimeText {
  registry::RegistryTime at{};

  TimeText() = default;
  // Implicit, so that items are filled straight from registry records.
  TimeText(registry::RegistryTime time) : at(time) {}  // NOLINT: implicit on purpose
  friend bool operator==(const TimeText&, const TimeText&) = default;
};

// Years outside 0000 to 9999 are written as the nearest end of that range.
std::string format_time_text(const TimeText& time);
Result<TimeText> parse_time_text(std::string_view text);
TESSARIN_JSON_TEXT(TimeText, parse_time_text, format_time_text);

}  // namespace tessarin::api
