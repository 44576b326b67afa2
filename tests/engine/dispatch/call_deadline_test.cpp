// The relay's call deadline on the simulated clock: a reply in time comes
// back and leaves no timer behind, a call past its deadline is cut short,
// and cancelling the caller cancels the call.
#include <atomic>

#include <gtest/gtest.h>

#include "base/runtime/notify.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/oneshot.hpp"
#include "engine/dispatch/call_deadline.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::dispatch {
namespace {

using namespace std::chrono_literals;

struct CallDeadline : test::SimulatedRuntime {
  std::atomic<int> unwound{0};

  // Waits for `reply`, counting its unwinding.
  rt::Awaitable<int> call(rt::OneshotReceiver<int> reply) {
    struct Unwind {
      std::atomic<int>& n;
      ~Unwind() { ++n; }
    } unwind{unwound};
    auto value = co_await reply.recv();
    co_return value.value_or(-1);
  }
};

TEST_F(CallDeadline, AReplyInTimeComesBackAndLeavesNoTimer) {
  auto [tx, rx] = rt::oneshot<int>();
  auto h = start([&, rx = std::move(rx)]() mutable { return within_deadline(clock, 30s, call(std::move(rx))); });
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(29s);
  EXPECT_FALSE(h.is_finished());
  tx.send(7);
  runtime.run_ready();
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(finish(h).value(), std::optional<int>(7));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(CallDeadline, ACallPastItsDeadlineIsCutShort) {
  auto [tx, rx] = rt::oneshot<int>();
  auto h = start([&, rx = std::move(rx)]() mutable { return within_deadline(clock, 30s, call(std::move(rx))); });
  clock.advance(30s);
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(finish(h).value(), std::nullopt);
  EXPECT_EQ(unwound, 1);
  // A reply after the end goes nowhere.
  tx.send(7);
  runtime.run_ready();
}

TEST_F(CallDeadline, CancellingTheCallerCancelsTheCall) {
  auto [tx, rx] = rt::oneshot<int>();
  auto h = start([&, rx = std::move(rx)]() mutable { return within_deadline(clock, 30s, call(std::move(rx))); });
  h.abort();
  runtime.run_ready();
  ASSERT_TRUE(h.is_finished());
  auto outcome = finish(h);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(rt::is_cancelled(outcome.error())) << outcome.error().message();
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::dispatch
