// The duration histogram behind the run figures: a quantile is never below
// the true one and never a whole bucket above it, whatever the spread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "base/time/latency_histogram.hpp"

namespace tessarin {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(LatencyHistogram, QuantilesBoundTheTrueOnesWithinOneBucket) {
  const double step = std::exp2(1.0 / LatencyHistogram::steps_per_doubling);
  struct Case {
    const char* what;
    std::vector<double> ms;  // the recorded durations
    double p;
    double true_ms;
  };
  const Case cases[] = {
      {"one duration", {3.0}, 0.99, 3.0},
      {"a tail above the median", {1, 1, 1, 1, 1, 1, 1, 1, 1, 40}, 0.5, 1.0},
      {"the tail itself", {1, 1, 1, 1, 1, 1, 1, 1, 1, 40}, 0.99, 40.0},
      {"on a bucket's edge", {std::exp2(3.0) / 1000.0}, 1.0, std::exp2(3.0) / 1000.0},
      {"a sub-microsecond wait", {0.0002}, 0.5, 0.001},
      {"a minute", {60'000.0}, 1.0, 60'000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyHistogram h;
    for (double ms : c.ms) h.record(nanoseconds(static_cast<std::int64_t>(ms * 1e6)));
    EXPECT_EQ(h.count(), c.ms.size());
    const double q = h.quantile_ms(c.p);
    EXPECT_GE(q, c.true_ms * (1 - 1e-9));
    EXPECT_LT(q, c.true_ms * step * (1 + 1e-9));
  }
  LatencyHistogram empty;
  EXPECT_EQ(empty.quantile_ms(0.99), 0.0);
  // Beyond the last edge everything lands in the last bucket.
  LatencyHistogram huge;
  huge.record(std::chrono::hours(10));
  EXPECT_EQ(huge.quantile_ms(1.0), LatencyHistogram::upper_edge_ms(LatencyHistogram::buckets - 1));
}

TEST(LatencyHistogram, RecordsFromManyThreadsAreAllCounted) {
  LatencyHistogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 10'000; ++i) h.record(microseconds(1 + (i % 100) * (t + 1)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.count(), 40'000u);
}

}  // namespace
}  // namespace tessarin
