// The join loop's back-off wait on the simulated clock: the sleep doubles
// the back-off up to 16 s; a wake notice, a link-reachable notice or a
// change of the registry during the wait ends it at once and the next
// back-off is 500 ms again; a reachable notice queued before the wait does
// not end it, a queued wake does.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/chat_rooms/join_backoff.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

struct JoinBackoff : test::SimulatedRuntime {};

enum class Signal { none, wake_during, reachable_during, change_during, reachable_before, wake_before };

TEST_F(JoinBackoff, SignalsCutTheWaitAndResetItAndTheSleepDoublesIt) {
  struct Case {
    std::string name;
    rt::Duration backoff;
    Signal signal;
    rt::Duration want;
    bool early;  // ended before the sleep ran out
  };
  const std::vector<Case> cases = {
      {"first sleep", 500ms, Signal::none, 1s, false},
      {"doubles", 4s, Signal::none, 8s, false},
      {"reaches the cap", 8s, Signal::none, 16s, false},
      {"stays at the cap", 16s, Signal::none, 16s, false},
      {"wake", 8s, Signal::wake_during, 500ms, true},
      {"reachable", 16s, Signal::reachable_during, 500ms, true},
      {"registry change", 4s, Signal::change_during, 500ms, true},
      {"reachable queued before the wait", 2s, Signal::reachable_before, 4s, false},
      {"wake queued before the wait", 2s, Signal::wake_before, 500ms, true},
  };
  constexpr rt::Duration jitter = 7ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = rt::subscribe_resumed_from_suspend();
    auto reachable = rt::subscribe_network_reachable();
    rt::WatchSender<std::uint64_t> registry(0);
    auto changes = registry.subscribe();
    if (c.signal == Signal::reachable_before) rt::announce_network_reachable();
    if (c.signal == Signal::wake_before) rt::announce_resumed_from_suspend();
    std::optional<rt::Duration> next;
    const auto began = clock.now();
    rt::Instant ended{};
    auto task = start([&]() -> rt::Awaitable<void> {
      next = co_await join_backoff_wait(clock, c.backoff, jitter,
                                        {.wake = wake, .reachable = reachable, .change = &changes});
      ended = clock.now();
    });
    clock.advance(100ms);
    if (c.signal == Signal::wake_during) rt::announce_resumed_from_suspend();
    if (c.signal == Signal::reachable_during) rt::announce_network_reachable();
    if (c.signal == Signal::change_during) registry.send(1);
    runtime.run_ready();
    if (!c.early) {
      EXPECT_FALSE(next) << "ended before its sleep";
      clock.advance(c.backoff + jitter - 100ms - 1ms);
      EXPECT_FALSE(next) << "ended before its sleep";
      clock.advance(1ms);
    }
    ASSERT_TRUE(finish(task));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, c.want);
    const auto waited = ended - began;
    if (c.early) EXPECT_LE(waited, 100ms);
    else EXPECT_EQ(waited, c.backoff + jitter);
  }
}

// Without a registry the wait still ends on the notices.
TEST_F(JoinBackoff, WithoutARegistryTheNoticesStillCutIt) {
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  std::optional<rt::Duration> next;
  auto task = start([&]() -> rt::Awaitable<void> {
    next = co_await join_backoff_wait(clock, 16s, 0ms, {.wake = wake, .reachable = reachable, .change = nullptr});
  });
  clock.advance(1s);
  EXPECT_FALSE(next);
  rt::announce_network_reachable();
  runtime.run_ready();
  ASSERT_TRUE(finish(task));
  EXPECT_EQ(next, std::optional<rt::Duration>(500ms));
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
