// The admission budget on simulated time: the waiting room's limit, the
// bulk pool beside the http pool, the pause after file-descriptor
// exhaustion, and the dial spacing.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "support/sim_runtime.hpp"
#include "sync/budget/budget.hpp"

namespace tessarin::sync {
namespace {

using namespace std::chrono_literals;

// Tests a Budget without real waiting: admissions run as coroutines on a simulated runtime, and a
// test looks at whether their handles have finished. Permits won through `hold` live in `held`, so
// a pool stays full until an element of that vector is destroyed. A released permit reaches a
// waiter once `runtime.run_ready()` has run, and timed waits end through `clock.advance`. Checks
// made before that step would see the old state.
struct BudgetTest : test::SimulatedRuntime {
  Budget budget{clock};
  std::vector<Admission> held;

  // A handle that is finished right after this call was answered without waiting. The answer may
  // still be a refusal, so callers look at the Result as well.
  rt::JoinHandle<Result<Admission>> admit(Pool pool, bool bulk = false) {
    return start([this, pool, bulk]() -> rt::Awaitable<Result<Admission>> { co_return co_await budget.admit(pool, bulk); });
  }
  // Each admission must be granted at once, so `n` may not exceed what is free. A failing ASSERT
  // leaves only this helper, and the calling test goes on with fewer permits than it asked for.
  void hold(Pool pool, int n, bool bulk = false) {
    for (int i = 0; i < n; ++i) {
      auto h = admit(pool, bulk);
      ASSERT_TRUE(h.is_finished());
      auto r = finish(h);
      ASSERT_TRUE(r);
      held.push_back(std::move(*r));
    }
  }
};

TEST_F(BudgetTest, TheHundredAndTwentyNinthCallerFailsAtOnceWhileTheOthersWait) {
  hold(Pool::http, 8);
  std::vector<rt::JoinHandle<Result<Admission>>> waiting;
  for (int i = 0; i < 128; ++i) waiting.push_back(admit(Pool::http));
  for (auto& w : waiting) EXPECT_FALSE(w.is_finished());
  EXPECT_EQ(budget.stats().waiting, 128u);
  // No socket permit is taken here, yet the call is refused: the waiting room is shared by the
  // pools, and 128 http waiters fill it for sockets too.
  auto refused = admit(Pool::sockets);
  ASSERT_TRUE(refused.is_finished());
  auto r = finish(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "temporarily unavailable: sync admission queue full");
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);

  // A permit given back goes to the first waiter, and the room has space again.
  held.pop_back();
  // The first waiter's handle keeps the permit it wins, so nothing passes on to the second and the
  // count drops by exactly one, from 128 to 127.
  runtime.run_ready();
  EXPECT_TRUE(waiting.front().is_finished());
  EXPECT_EQ(budget.stats().waiting, 127u);
  for (auto& w : waiting) w.abort();
  runtime.run_ready();
  EXPECT_EQ(budget.stats().waiting, 0u) << "an abandoned admission leaves the waiting room";
}

TEST_F(BudgetTest, ASeventhBulkTransferWaitsThoughHttpPermitsAreFree) {
  hold(Pool::http, 6, true);
  EXPECT_EQ(budget.stats().http, 6u);
  // Two of the 8 http permits are still free, so only the bulk limit of 6 can be what holds this
  // one back.
  auto seventh = admit(Pool::http, true);
  EXPECT_FALSE(seventh.is_finished());
  auto light = admit(Pool::http);
  ASSERT_TRUE(light.is_finished()) << "a light transfer still gets one of the 8";
  auto light_permit = finish(light);
  EXPECT_EQ(budget.stats().http, 7u);
  // The count goes from 7 to 6 and back to 7 once the seventh transfer takes both permits;
  // `light_permit` is still alive and counted.
  held.erase(held.begin());  // drops a http and a bulk permit together
  runtime.run_ready();
  ASSERT_TRUE(seventh.is_finished());
  EXPECT_EQ(budget.stats().http, 7u);
}

TEST_F(BudgetTest, SocketsAreCountedAgainstTheirLimit) {
  hold(Pool::sockets, 32);
  // `socket_waiting` follows this call and not the admission queue: the thirty-third admission
  // waits as well, yet the figure stays at 1.
  budget.socket_waiter_entered();
  auto thirty_third = admit(Pool::sockets);
  EXPECT_FALSE(thirty_third.is_finished());
  auto s = budget.stats();
  EXPECT_EQ(s.sockets, 32u);
  EXPECT_EQ(s.socket_limit, 32u);
  EXPECT_EQ(s.socket_waiting, 1u);
  EXPECT_EQ(s.dial_limit, 4u);
  EXPECT_EQ(s.http_limit, 8u);
  thirty_third.abort();
  runtime.run_ready();
  budget.socket_waiter_left();
}

TEST_F(BudgetTest, DescriptorExhaustionPausesAdmissionForTwoSecondsAfterTheLast) {
  struct Case {
    const char* name;
    Error error;
    bool pauses;
  };
  const Case cases[] = {
      {"EMFILE", Error::io(EMFILE), true},
      {"ENFILE", Error::io(ENFILE), true},
      {"EMFILE as the innermost cause", Error::io(EMFILE).context("connect").context("dial"), true},
      {"another OS error", Error::io(ECONNREFUSED), false},
      {"no OS cause", Error("handshake failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Budget for each case keeps the pause of one error from showing up in the next.
    Budget fresh{clock};
    fresh.pause_if_fd_exhausted(c.error);
    EXPECT_EQ(fresh.stats().resource_paused, c.pauses);
  }

  const auto began = clock.now();
  budget.pause_if_fd_exhausted(Error::io(EMFILE));
  // All http permits are free, so the pause alone makes this wait. It would end at 2 s, but the
  // exhaustion at 1 s moves it to 1 + 2 = 3 s: still waiting at 2.999 s, admitted at 3 s.
  auto waiting = admit(Pool::http);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  budget.pause_if_fd_exhausted(Error::io(EMFILE));  // moves the end to 3 s
  clock.advance(1s);
  EXPECT_FALSE(waiting.is_finished()) << "the second exhaustion extended the pause";
  EXPECT_TRUE(budget.stats().resource_paused);
  clock.advance(999ms);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_EQ(clock.now() - began, 3s);
  EXPECT_FALSE(budget.stats().resource_paused);
}

TEST_F(BudgetTest, DialsStartFiftyMillisecondsApart) {
  const auto began = clock.now();
  std::vector<rt::Instant> started;
  std::vector<rt::JoinHandle<void>> dials;
  for (int i = 0; i < 3; ++i)
    dials.push_back(start([&]() -> rt::Awaitable<void> {
      co_await budget.take_dial_slot();
      started.push_back(clock.now());
    }));
  // One advance covers all three dials, yet each records its own start time, so the clock has to
  // stop at 50 ms and 100 ms on its way to 200 ms.
  clock.advance(200ms);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0] - began, 0ms);
  EXPECT_EQ(started[1] - began, 50ms);
  EXPECT_EQ(started[2] - began, 100ms);
  // Long after, the next dial starts at once.
  dials.push_back(start([&]() -> rt::Awaitable<void> {
    co_await budget.take_dial_slot();
    started.push_back(clock.now());
  }));
  // The slot after 100 ms came free at 150 ms, which has passed at 200 ms, so the dial runs inside
  // `start` with no further advance.
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[3] - began, 200ms);
}

}  // namespace
}  // namespace tessarin::sync
