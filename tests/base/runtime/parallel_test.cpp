#include "base/runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace tessarin::rt {
namespace {

// Every index is visited exactly once, whatever the count is beside the
// threads: none, fewer indices than threads, many more.
TEST(ForEachOnThreads, VisitsEveryIndexOnce) {
  struct Case {
    std::size_t count;
    unsigned threads;
  };
  for (const auto& c : std::vector<Case>{{0, 4}, {1, 4}, {3, 8}, {1000, 1}, {1000, 8}, {5, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " on " << c.threads);
    std::vector<std::atomic<int>> visits(c.count);
    for_each_on_threads(c.count, c.threads, [&](std::size_t i) { visits[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(visits[i].load(), 1) << "index " << i;
  }
}

}  // namespace
}  // namespace tessarin::rt
