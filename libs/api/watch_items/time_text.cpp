#include "api/watch_items/time_text.hpp"

#include "base/time/rfc3339.hpp"

namespace tessarin::api {

// Through milliseconds rather than a nanosecond Timestamp: registry times
// reach far beyond the years a Timestamp holds.
std::string format_time_text(const TimeText& time) { return format_rfc3339_ms(registry::registry_ms(time.at)); }

Result<TimeText> parse_time_text(std::string_view text) {
  auto ms = parse_rfc3339_ms(text);
  if (!ms) return fail(std::move(ms.error()));
  return TimeText(registry::registry_time(*ms));
}

}  // namespace tessarin::api
