#include "doc/registry/registry_time.hpp"

#include "base/time/rfc3339.hpp"

namespace tessarin::registry {

namespace {
// -262143-01-01T00:00:00Z and +262142-12-31T23:59:59.999Z.
constexpr std::int64_t min_record_ms = -8334601315200000;
constexpr std::int64_t max_record_ms = 8210266876799999;
}  // namespace

RegistryTime registry_time(std::int64_t ms) {
  if (ms < min_record_ms || ms > max_record_ms) ms = 0;
  return RegistryTime{std::chrono::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds(ms)}};
}

std::int64_t registry_ms(RegistryTime time) { return time.at.time_since_epoch().count(); }

// Through milliseconds rather than a nanosecond Timestamp: registry times
// reach far beyond the years a Timestamp holds.
std::string format_time_text(const RegistryTime& time) { return format_rfc3339_ms(registry_ms(time)); }

Result<RegistryTime> parse_time_text(std::string_view text) {
  auto ms = parse_rfc3339_ms(text);
  if (!ms) return fail(std::move(ms.error()));
  return registry_time(*ms);
}

}  // namespace tessarin::registry
