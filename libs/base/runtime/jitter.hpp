// A spread for retry back-offs: 0 up to `below` (exclusive), from the
// milliseconds of the clock's wall time, so that devices that failed
// together do not all come back at once. A simulated clock gives a fixed
// spread.
#pragma once

#include <chrono>

#include "base/runtime/clock.hpp"

namespace tessarin::rt {

inline Duration wall_jitter(const Clock& clock, std::chrono::milliseconds below) {
  const auto ms = clock.wall_ms();
  if (ms < 0 || below.count() <= 0) return Duration(0);
  return std::chrono::milliseconds(ms % below.count());
}

}  // namespace tessarin::rt
