/*
 * Checks how Select chooses among sources and what cancelled waits leave behind. A task passes its
 * sources to ready, gets back the position of one that is ready and then takes from that source
 * itself. The Select object is kept across a task's rounds, so a choice can depend on earlier
 * ones. Other tests abort a waiting select, or make the wait of each kind of source lose a race
 * and check that nothing was thrown or taken.
 */
#include "base/runtime/select.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/token_source.hpp"
#include "base/runtime/watch.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

using Selecting = test::SimulatedRuntime;

TEST_F(Selecting, ABusySourceDoesNotStarveTheOthers) {
  auto [busy_tx, busy] = unbounded_channel<int>();
  auto [quiet_tx, quiet] = unbounded_channel<int>();
  // A hundred messages keep busy ready through the early rounds, so quiet is reached in time only
  // if the choice moves on.
  for (int i = 0; i < 100; ++i) (void)busy_tx.try_send(i);
  (void)quiet_tx.try_send(-1);
  auto task = start([&]() -> Awaitable<int> {
    Select select;
    for (int round = 1;; ++round) {
      auto index = co_await select.ready(busy, quiet);
      // The result is the position in the argument list, so 1 means quiet.
      if (index == 1) co_return round;
      (void)busy.try_recv();
    }
  });
  auto round = finish(task);
  ASSERT_TRUE(round);
  EXPECT_LE(*round, 2) << "the quiet source was chosen by the second round at the latest";
}

TEST_F(Selecting, AlternatesBetweenSourcesThatAreAlwaysReady) {
  auto [a_tx, a] = unbounded_channel<int>();
  auto [b_tx, b] = unbounded_channel<int>();
  for (int i = 0; i < 10; ++i) {
    (void)a_tx.try_send(i);
    (void)b_tx.try_send(i);
  }
  auto task = start([&]() -> Awaitable<std::string> {
    Select select;
    std::string picks;
    for (int i = 0; i < 6; ++i) {
      // Each channel starts with ten messages and six are taken in all, so neither runs dry and
      // both are ready in every round.
      auto index = co_await select.ready(a, b);
      picks += index == 0 ? 'a' : 'b';
      (void)(index == 0 ? a.try_recv() : b.try_recv());
    }
    co_return picks;
  });
  EXPECT_EQ(finish(task), Result<std::string>("ababab"));
}

TEST_F(Selecting, WaitsForWhicheverBecomesReadyAndLosesNothing) {
  auto [tx, rx] = channel<int>(4);
  WatchSender<int> watch(0);
  auto watch_rx = watch.subscribe();
  Notify notify;
  std::vector<std::string> events;
  auto task = start([&]() -> Awaitable<void> {
    Select select;
    while (events.size() < 3) {
      switch (co_await select.ready(rx, watch_rx, notify)) {
        // The select only reports that a message is there; taking it is left to the caller. If the
        // select had consumed it, value() would throw and the task would end in an error.
        case 0: events.push_back(fmt::format("msg {}", rx.try_recv().value())); break;
        case 1: events.push_back(fmt::format("watch {}", watch_rx.get())); break;
        case 2: events.push_back(notify.try_take() ? "notify" : "notify lost"); break;
      }
    }
  });
  EXPECT_FALSE(task.is_finished());
  // Each source is triggered alone, with a run before the next trigger, so the events must come in
  // the order of the triggers and not in that of the arguments.
  watch.send(5);
  runtime.run_ready();
  notify.notify_one();
  runtime.run_ready();
  (void)tx.try_send(7);
  ASSERT_TRUE(finish(task));
  EXPECT_EQ(events, (std::vector<std::string>{"watch 5", "notify", "msg 7"}));
}

TEST_F(Selecting, AbortWhileWaitingEndsTheTask) {
  auto [tx, rx] = channel<int>(1);
  Notify notify;
  auto task = start([&]() -> Awaitable<void> {
    Select select;
    (void)co_await select.ready(rx, notify);
  });
  task.abort();
  auto r = finish(task);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  // A cancelled wait still registered with the notify could use up this signal, and try_take would
  // find nothing.
  notify.notify_one();
  EXPECT_TRUE(notify.try_take()) << "the cancelled wait did not take the notify";
}

// A select cancels every wait that lost; those waits end by returning, so
// no exception unwinds through them on each wake-up, and they take nothing.
TEST_F(Selecting, LostWaitsOfEverySourceEndWithoutThrowing) {
  auto [tx, rx] = channel<int>(1);
  WatchSender<int> watch(0);
  auto watch_rx = watch.subscribe();
  BroadcastSender<int> broadcast(2);
  auto broadcast_rx = broadcast.subscribe();
  Notify notify;
  CancellationToken token;
  // Starts as true, so the check after the loop holds only if the cancelled timer wait really
  // returned false.
  bool reached = true;
  auto wait_far = [&]() -> Awaitable<void> {
    reached = co_await clock.wait_until(clock.now() + std::chrono::hours(1));
  };
  struct Case {
    std::string name;
    std::function<Awaitable<void>()> wait;
  };
  // Nothing is sent, cancelled or advanced before the races, so none of these waits has a reason
  // to end except losing. Each one is created only when its case runs.
  const std::vector<Case> cases{
      {"channel", [&] { return rx.wait_ready(); }},
      {"watch", [&] { return watch_rx.wait_ready(); }},
      {"broadcast", [&] { return broadcast_rx.wait_ready(); }},
      {"notify", [&] { return notify.wait_ready(); }},
      {"simulated timer", wait_far},
      {"cancellation token", [&] { return TokenSource{token}.wait_ready(); }},
  };
  for (const auto& c : cases) {
    auto task = start([&]() -> Awaitable<std::exception_ptr> { co_return co_await testing::lose_race(c.wait()); });
    auto r = finish(task);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, nullptr) << c.name << ": the cancelled wait threw";
  }
  EXPECT_FALSE(reached) << "a cancelled timer wait said its deadline came";
  // The timer for an hour ahead must be taken off the clock when its wait is cancelled.
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_FALSE(notify.ready_now()) << "a cancelled wait made up a notify";
  EXPECT_FALSE(token.is_cancelled());
  (void)tx.try_send(1);
  // The lost wait on the channel must neither swallow a later message nor keep it from the next
  // receive.
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST_F(Selecting, ADeadlineOnTheClockWinsWhenTimeReachesIt) {
  auto [tx, rx] = channel<int>(1);
  // A source made for this test, with the two members select works with: a check that does not
  // wait, and a wait that ends once the check would hold.
  struct At {
    const Clock& clock;
    Instant at;
    bool ready_now() const { return clock.now() >= at; }
    Awaitable<void> wait_ready() const { co_await clock.wait_until(at); }
  };
  const At at{clock, clock.now() + std::chrono::seconds(2)};
  std::vector<std::size_t> picks;
  auto task = start([&]() -> Awaitable<void> {
    Select select;
    for (int i = 0; i < 2; ++i) {
      const auto which = co_await select.ready(rx, at);
      picks.push_back(which);
      // The message has to be taken out, or rx would still be ready in the second round and the
      // deadline would not be the only candidate.
      if (which == 0) (void)rx.try_recv();
    }
  });
  (void)tx.try_send(1);
  runtime.run_ready();
  // The message was picked at time zero. At 1999 ms the deadline of 2000 ms is still one
  // millisecond away, so the second round must go on waiting.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(picks, std::vector<std::size_t>{0});
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(finish(task));
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace tessarin::rt
