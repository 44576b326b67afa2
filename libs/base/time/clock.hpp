// The wall clock behind every point in time the engine stores or sends.
//
// Stateless free functions, safe to call from any thread. The readings follow
// the system's real-time clock, so two readings may go backwards when the
// clock is set back; measure intervals with std::chrono::steady_clock instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessarin {

// A point in time in UTC with nanosecond precision (the years 1677 to 2262).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Milliseconds since 1970-01-01T00:00:00Z; the sub-millisecond part is
// truncated, not rounded.
std::int64_t now_ms();

// The same clock with its full precision.
Timestamp now_timestamp();

// Whole milliseconds since the epoch, rounded towards the past (so a time
// before 1970 with a sub-millisecond part goes to the earlier millisecond).
std::int64_t to_ms(Timestamp time);

}  // namespace tessarin
