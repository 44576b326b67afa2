// A histogram of durations for figures read at the end of a run (how long
// blocking work waited for a thread, how long a commit took): buckets a
// quarter of a power of two wide from 1 µs up to about a minute, longer ones
// in the last. Recording costs one relaxed atomic add.
//
// Safe for concurrent use; a reading taken while others record may miss the
// newest of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessarin {

class LatencyHistogram {
public:
  static constexpr std::size_t steps_per_doubling = 4;
  static constexpr std::size_t buckets = 26 * steps_per_doubling + 1;

  LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void record(std::chrono::nanoseconds took) noexcept;
  std::uint64_t count() const noexcept;
  // The upper edge of the bucket that holds the `p` quantile (0 < p <= 1),
  // in milliseconds; 0 when nothing was recorded.
  double quantile_ms(double p) const noexcept;

  // The bucket a duration falls in, and a bucket's upper edge.
  static std::size_t bucket_of(std::chrono::nanoseconds took) noexcept;
  static double upper_edge_ms(std::size_t bucket) noexcept;

private:
  std::array<std::atomic<std::uint64_t>, buckets> counts_{};
};

}  // namespace tessarin
