/*
 * Checks that with_deadline ends at a fixed instant of a simulated clock, even when the operation
 * it wraps does not react to a cancel. Two tests wrap an operation that ends only through its
 * close callback and get there by the deadline or by an abort; the third wraps plain channel
 * receives.
 */
#include "base/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/notify.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using namespace std::chrono_literals;

using SimulatedTime = test::SimulatedRuntime;

// An operation whose cancel is lost, as a composed read's can be: it ends
// only once `closed` is notified, as a closed socket ends a read.
Awaitable<std::string> deaf_until_closed(Notify& closed) {
  // Cancellation is switched off for this coroutine, so the wait below does not see a cancel and
  // the notify is its one way out.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await closed.notified();
  co_return "closed";
}

// Keeps the notify that ends the operation beside a count of the closes. The callback from expire
// captures this, so the object must outlive the call that holds it.
struct DeafOperation {
  Notify closed;
  int expired = 0;
  auto expire() {
    return [this] {
      ++expired;
      closed.notify_one();
    };
  }
};

TEST_F(SimulatedTime, WithDeadlineClosesAnOperationThatMissesItsCancelAtTheDeadline) {
  DeafOperation op;
  auto task = start([&]() -> Awaitable<Result<std::string>> {
    co_return co_await with_deadline(clock, Instant{} + 5s, deaf_until_closed(op.closed), op.expire());
  });
  // The deadline is at 5000 ms, so at 4999 ms the close must not have run yet.
  clock.advance(4999ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(op.expired, 0);
  clock.advance(1ms);
  ASSERT_TRUE(task.is_finished()) << "the close ended the operation the cancel did not";
  EXPECT_EQ(op.expired, 1);
  EXPECT_EQ(finish(task), Result<std::string>("closed")) << "the value it ended with is kept";
}

TEST_F(SimulatedTime, WithDeadlineClosesAnOperationThatMissesItsCancelWhenItsTaskIsAborted) {
  DeafOperation op;
  auto task = start([&]() -> Awaitable<Result<std::string>> {
    co_return co_await with_deadline(clock, Instant{} + 1h, deaf_until_closed(op.closed), op.expire());
  });
  EXPECT_FALSE(task.is_finished());
  task.abort();
  runtime.run_ready();
  EXPECT_TRUE(task.is_finished()) << "an aborted task does not wait for its deadline";
  EXPECT_EQ(op.expired, 1);
  // The timer for the hour's deadline must go with the aborted task.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(SimulatedTime, WithDeadlineCountsFromAFixedInstant) {
  auto [tx, rx] = channel<int>(1);
  int expired = 0;
  auto task = start([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // In time: the value, and no close.
    auto first = co_await with_deadline(clock, Instant{} + 10s, rx.recv(), [&] { ++expired; });
    // The outer level is the deadline's outcome, the inner one the receive's own optional, so both
    // are tested before the value is read.
    out.push_back(first && *first ? std::to_string(**first) : "none");
    // Time moved on past the deadline: timed out at once, however long
    // the span would have been from now.
    auto late = co_await with_deadline(clock, Instant{} + 3s, rx.recv());
    out.push_back(late ? "value" : late.error().message() + (is_timeout(late.error()) ? " (timeout)" : ""));
    co_return out;
  });
  // One step serves both waits: at 4 s the deadline of 10 s is still ahead, while the one of 3 s
  // has passed before its wait begins, hence the 0 ms in the message.
  clock.advance(4s);
  (void)tx.try_send(7);
  runtime.run_ready();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(finish(task), Result<std::vector<std::string>>(std::vector<std::string>{"7", "timed out after 0 ms (timeout)"}));
  EXPECT_EQ(expired, 0) << "an operation that ended is not closed";
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace tessarin::rt
