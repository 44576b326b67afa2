// A point in time that records carry as RFC 3339 text: written in UTC,
// read with any offset.
//
// A plain value, safe to read from any thread.
#pragma once

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"

namespace tessarin::doc {

struct UtcTime {
  Timestamp at{};
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

Result<UtcTime> parse_utc_time(std::string_view text);
std::string format_utc_time(const UtcTime& time);
TESSARIN_JSON_TEXT(UtcTime, parse_utc_time, format_utc_time);

}  // namespace tessarin::doc
