/*
 * Counts durations in logarithmic buckets of relaxed atomics and answers a quantile with the upper
 * edge of the bucket where the running count reaches it.
 */
#include "base/time/latency_histogram.hpp"

#include <cmath>

namespace tessarin {

std::size_t LatencyHistogram::bucket_of(std::chrono::nanoseconds took) noexcept {
  const double us = static_cast<double>(took.count()) / 1000.0;
  // Catches zero and negative durations too, whose logarithm has no usable bucket.
  if (!(us > 1.0)) return 0;
  // 3 µs gives log2 1.58, times 4 is 6.34, so bucket 7, whose upper edge is about 3.36 µs.
  const auto step = static_cast<std::size_t>(std::ceil(std::log2(us) * steps_per_doubling));
  return step < buckets ? step : buckets - 1;
}

double LatencyHistogram::upper_edge_ms(std::size_t bucket) noexcept {
  return std::exp2(static_cast<double>(bucket) / steps_per_doubling) / 1000.0;
}

void LatencyHistogram::record(std::chrono::nanoseconds took) noexcept {
  counts_[bucket_of(took)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

double LatencyHistogram::quantile_ms(double p) const noexcept {
  // The total and the running sum use this one copy, so they agree while others record.
  std::array<std::uint64_t, buckets> seen{};
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < buckets; ++i) n += seen[i] = counts_[i].load(std::memory_order_relaxed);
  if (n == 0) return 0;
  // The smallest bucket by which at least p of the durations are counted.
  const auto wanted = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(n)));
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets; ++i) {
    running += seen[i];
    // Requiring running > 0 skips empty leading buckets if wanted is 0.
    if (running >= wanted && running > 0) return upper_edge_ms(i);
  }
  return upper_edge_ms(buckets - 1);
}

}  // namespace tessarin
