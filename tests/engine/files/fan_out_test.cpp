// Spreading blocking work over the pool: every item is handed out exactly
// once, the run returns only when no helper is still working, and what a
// worker throws reaches the caller.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "engine/files/fan_out.hpp"

namespace tessarin::engine::files {
namespace {

// The cases cover the edges of chunking. 10000 items in chunks of 7 leave a last chunk of 4 (1428
// * 7 = 9996), 3 items fit in one chunk of 256 so seven helpers compete for a single claim, and 0
// items must return without touching `seen`. The last case uses a FanOut built without an
// executor, which must still hand out everything.
TEST(FanOut, EveryItemOnceAndNoHelperLeftBehind) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  struct Case {
    std::size_t n, chunk, helpers;
    bool pool;
  } cases[] = {{10000, 7, 5, true}, {3, 256, 7, true}, {0, 16, 3, true}, {1000, 10, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << "/" << c.chunk << "/" << c.pool);
    // Counting per item catches both a skipped item (0) and one handed out twice (2). The counters
    // are atomic because several threads may add to them.
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> inside{0};
    const FanOut fan_out = c.pool ? FanOut(runtime.executor()) : FanOut();
    fan_out.run(c.n, c.chunk, c.helpers, [&](ChunkClaim& claim) {
      ++inside;
      while (auto range = claim.next())
        for (auto i = range->from; i < range->to; ++i) ++seen[i];
      --inside;
    });
    EXPECT_EQ(inside.load(), 0);
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

TEST(FanOut, AWorkerFailureReachesTheCallerAfterEveryHelperLeft) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  std::atomic<int> inside{0};
  auto run = [&] {
    FanOut(runtime.executor()).run(4000, 10, 3, [&](ChunkClaim& claim) {
      ++inside;
      // The decrement sits in a destructor so that it also runs while the exception unwinds the
      // worker. A plain --inside after the loop would be skipped by the throw and leave the count
      // at 1.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{inside};
      // Testing both bounds makes exactly one chunk throw, the one holding item 2000, however the
      // chunks are aligned.
      while (auto range = claim.next())
        if (range->from <= 2000 && 2000 < range->to) throw std::runtime_error("no metadata");
    });
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(inside.load(), 0);

  // A producer on the calling thread that fails after ending the supply.
  struct Supply final : ChunkClaim {
    std::atomic<bool> ended{false};
    // Never yields a range. It holds each worker here until the producer sets `ended`, so the
    // workers are still busy when the producer fails.
    std::optional<Range> next() override {
      while (!ended.load()) std::this_thread::yield();
      return std::nullopt;
    }
  } supply;
  auto produce = [&] {
    FanOut(runtime.executor()).run(
        supply, 3,
        [&](ChunkClaim& claim) {
          ++inside;
          while (claim.next()) {
          }
          --inside;
        },
        [&] {
          // The flag must be set before the throw: the workers spin in next() until they see it,
          // and a run that waits for them would otherwise never return.
          supply.ended.store(true);
          throw std::runtime_error("folder unreadable");
        });
  };
  EXPECT_THROW(produce(), std::runtime_error);
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace
}  // namespace tessarin::engine::files
