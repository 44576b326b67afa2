/*
 * Converts between UtcTime and its record text through the RFC 3339 functions, handing a parse
 * error on to the caller.
 */
#include "doc/records/utc_time.hpp"

#include "base/time/rfc3339.hpp"

namespace tessarin::doc {

Result<UtcTime> parse_utc_time(std::string_view text) {
  auto at = parse_rfc3339(text);
  if (!at) return fail(std::move(at.error()));
  return UtcTime{*at};
}

std::string format_utc_time(const UtcTime& time) { return format_rfc3339(time.at); }

}  // namespace tessarin::doc
