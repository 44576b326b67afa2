// Helpers shared by the runtime toolkit's tests; the simulated runtime they
// run on is tests/support/sim_runtime.hpp.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/notify.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::rt::testing {

// Counts its own destruction: a task capturing one shows when its frame
// was destroyed.
struct CountOnDestroy {
  explicit CountOnDestroy(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  CountOnDestroy(CountOnDestroy&& other) noexcept = default;
  std::shared_ptr<std::atomic<int>> count;
  ~CountOnDestroy() {
    if (count) ++*count;
  }
};

// Races `wait` against a wake that is there at once, as a select does, so
// that `wait` loses and is cancelled. What `wait` ended with: null when it
// returned rather than threw.
inline Awaitable<std::exception_ptr> lose_race(Awaitable<void> wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  Notify winner;
  winner.notify_one();
  auto [order, lost, won] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(wait), boost::asio::deferred),
          boost::asio::co_spawn(ex, winner.notified(), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)won;
  EXPECT_EQ(order[0], 1u) << "the wait meant to lose finished first";
  co_return lost;
}

}  // namespace tessarin::rt::testing
