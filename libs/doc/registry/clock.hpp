// The registry's hybrid logical clock: stamps that keep increasing on one
// replica whatever the wall clock does, written as clock texts that order as
// byte strings ("0001700000000000-000042-device").
//
// A HybridClock is a plain value owned by its replica; callers hold the
// replica's lock. The clock is injected so tests control time; it must
// outlive the HybridClock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "doc/registry/records.hpp"

namespace tessarin::registry {

// How far ahead of this device's wall clock an observed clock may pull the
// registry clock. Without a bound one row stamped far in the future by a
// broken peer would make every later local write lose.
inline constexpr std::int64_t max_observed_skew_ms = 24LL * 60 * 60 * 1000;

// The highest counter a stamp shows; one more rolls into the next millisecond.
inline constexpr std::uint32_t max_counter = 999999;

// The (milliseconds, counter) pieces at the front of a clock text.
struct ClockReading {
  std::int64_t ms = 0;
  std::uint32_t counter = 0;
  friend auto operator<=>(const ClockReading&, const ClockReading&) = default;
};

class HybridClock {
public:
  explicit HybridClock(const rt::Clock& clock);

  // A fresh stamp for `device_id`; strictly greater than every stamp this
  // clock handed out before.
  std::string next(std::string_view device_id);

  // Raises the clock to `seen` when that is later, but never beyond the wall
  // clock plus max_observed_skew_ms. The device piece is not involved.
  void observe(ClockReading seen);

  HlcClock state() const { return {last_ms_, counter_}; }
  void restore(HlcClock state) {
    last_ms_ = state.last_ms;
    counter_ = state.counter;
  }
  std::int64_t wall_now() const;

private:
  const rt::Clock* clock_;  // its wall_ms()
  std::int64_t last_ms_ = 0;
  std::uint32_t counter_ = 0;
};

// "ms-counter-device", ms zero-padded to 13 digits and counter to 6.
std::string format_clock_text(std::int64_t ms, std::uint32_t counter, std::string_view device_id);

// Reads the milliseconds and counter of a clock text: the text up to the
// first "-" as a signed decimal, the next piece as an unsigned 32-bit
// decimal; a leading "+" is allowed. None when either piece does not read.
std::optional<ClockReading> parse_clock_reading(std::string_view text);

}  // namespace tessarin::registry
