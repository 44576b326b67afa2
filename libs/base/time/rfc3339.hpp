// RFC 3339 date-time text: writing points in time as UTC text and reading
// them back from text with any offset.
//
// Stateless free functions, safe to call from any thread.
//
// Written form: "2026-01-02T03:04:05Z" — the date, "T", the time to the
// second, a fraction only when the time has one (3 digits for whole
// milliseconds, 6 for whole microseconds, else 9) and "Z".
//
// Read form: the date, "T" or "t", the time to the second, an optional
// fraction of 1 to 9 digits, then "Z", "z" or a numeric offset such as
// "+02:00" or "-05:30"; the result is the same instant in UTC. Second 60
// (a leap second) is refused, as is anything else the form does not allow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time/clock.hpp"

namespace tessarin {

std::string format_rfc3339(Timestamp time);

// For milliseconds since the epoch. RFC 3339 has four-digit years, so a time
// outside the years 0000 to 9999 is written as the nearest end of that range.
std::string format_rfc3339_ms(std::int64_t ms);

// Fails for text that is not a date-time of the read form above, and for
// instants outside what a Timestamp holds (the years 1677 to 2262).
Result<Timestamp> parse_rfc3339(std::string_view text);

// Milliseconds since the epoch; a sub-millisecond part is rounded towards the
// past. Holds every year of the read form.
Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tessarin
