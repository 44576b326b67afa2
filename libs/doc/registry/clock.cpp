/*
 * Issues, advances, writes and reads clock stamps. The state is a pair of milliseconds and
 * counter, compared in that order, which next() and observe() only move forward. A reading parsed
 * from a clock text can be passed to observe(), after which next() continues from the later point.
 */
#include "doc/registry/clock.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>


namespace tessarin::registry {

HybridClock::HybridClock(const rt::Clock& clock) : clock_(&clock) {}

std::int64_t HybridClock::wall_now() const { return clock_->wall_ms(); }

std::string HybridClock::next(std::string_view device_id) {
  const std::int64_t now = wall_now();
  // With state (1000, 5), a wall time of 1001 gives (1001, 0), while 990 gives (1000, 6).
  if (now > last_ms_) {
    last_ms_ = now;
    counter_ = 0;
  } else if (counter_ >= max_counter) {
    // Checked: a counter restored from elsewhere may already sit at the top
    // of its range, and the milliseconds may not pass their own.
    if (last_ms_ < std::numeric_limits<std::int64_t>::max()) ++last_ms_;
    counter_ = 0;
  } else {
    ++counter_;
  }
  return format_clock_text(last_ms_, counter_, device_id);
}

void HybridClock::observe(ClockReading seen) {
  const std::int64_t now = wall_now();
  // Compared by subtraction first, because adding the skew to a very large wall time would
  // overflow.
  const std::int64_t bound =
      now > std::numeric_limits<std::int64_t>::max() - max_observed_skew_ms ? std::numeric_limits<std::int64_t>::max()
                                                                          : now + max_observed_skew_ms;
  // A reading past the bound loses its counter as well, since that belonged to the later
  // millisecond.
  if (seen.ms > bound) seen = ClockReading{bound, 0};
  if (seen > ClockReading{last_ms_, counter_}) {
    last_ms_ = seen.ms;
    counter_ = seen.counter;
  }
}

std::string format_clock_text(std::int64_t ms, std::uint32_t counter, std::string_view device_id) {
  // The widths are minimums; zero padding makes byte order match number order while the values fit
  // in 13 and 6 digits.
  return fmt::format("{:013}-{:06}-{}", ms, counter, device_id);
}

namespace {
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading plus itself.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects values out of range for T and trailing characters, so "12x" gives none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<ClockReading> parse_clock_reading(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(first + 1);
  const auto second = rest.find('-');
  auto ms = parse_decimal<std::int64_t>(text.substr(0, first));
  // The device piece may be missing: "5-7" reads as 5 and 7.
  auto counter = parse_decimal<std::uint32_t>(second == std::string_view::npos ? rest : rest.substr(0, second));
  if (!ms || !counter) return std::nullopt;
  return ClockReading{*ms, *counter};
}

}  // namespace tessarin::registry
