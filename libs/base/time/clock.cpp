/*
 * Reads the system clock in nanoseconds and floors it to milliseconds, so -1 ns becomes -1 ms, not
 * 0.
 */
#include "base/time/clock.hpp"

namespace tessarin {

std::int64_t now_ms() { return to_ms(now_timestamp()); }

Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t to_ms(Timestamp time) {
  const std::int64_t ns = time.time_since_epoch().count();
  return ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0);
}

}  // namespace tessarin
