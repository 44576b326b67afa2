/*
 * Checks cancellation tokens, first as plain flags in a parent and child tree, then as something
 * tasks wait on, and last as one side of a race inside with_cancel. The simulated tests depend on
 * start running a task up to its first wait; run_ready or finish then carries it on. The main
 * promise tested is that a receive cut short by a token leaves later messages for the next
 * receive, and the stress test repeats that with real threads.
 */
#include "base/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/runtime/channel.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {

TEST(CancellationToken, ParentCancelsChildrenButNotTheOtherWayRound) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Done while root is still live, to show that a cancel goes neither up to the parent nor across
  // to another child.
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CopiesShareOneFlag) {
  CancellationToken a;
  auto b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotKeepTheParentGrowing) {
  CancellationToken root;
  // Each child dies at the end of its own statement. The cancel below must get past ten thousand
  // dead children and still reach the live one.
  for (int i = 0; i < 10000; ++i) (void)root.child();
  auto last = root.child();
  root.cancel();
  EXPECT_TRUE(last.is_cancelled());
}

using Cancelling = test::SimulatedRuntime;

TEST_F(Cancelling, CancelledWakesEveryWaiterIncludingChildren) {
  CancellationToken root;
  auto child = root.child();
  int woken = 0;
  auto a = start([&]() -> Awaitable<void> {
    co_await root.cancelled();
    ++woken;
  });
  auto b = start([&]() -> Awaitable<void> {
    co_await child.cancelled();
    ++woken;
  });
  EXPECT_EQ(woken, 0);
  root.cancel();
  // Lets the woken tasks run on; the count is read only afterwards.
  runtime.run_ready();
  EXPECT_EQ(woken, 2);
  // Already cancelled: returns at once.
  auto c = start([&]() -> Awaitable<void> { co_await child.cancelled(); });
  EXPECT_TRUE(c.is_finished());
}

TEST_F(Cancelling, WithCancelCutsAReceiveShortAndLosesNoMessage) {
  CancellationToken token;
  auto [tx, rx] = channel<int>(4);
  auto task = start([&]() -> Awaitable<std::string> {
    auto first = co_await with_cancel(token, rx.recv());
    if (first) co_return "got a message";
    auto after = co_await rx.recv();  // the message sent after the cancel
    co_return fmt::format("{} then {}", first.error().message(), after.value_or(-1));
  });
  EXPECT_FALSE(task.is_finished());
  token.cancel();
  // Brings the task out of the cancelled receive and into its second one before 42 is sent. A
  // first receive still registered with the channel could take the message, and the text would not
  // end in 42.
  runtime.run_ready();
  ASSERT_EQ(tx.try_send(42), TrySend::sent);
  EXPECT_EQ(finish(task), Result<std::string>("cancelled then 42"));
}

TEST_F(Cancelling, WithCancelPassesTheValueWhenTheOpWins) {
  CancellationToken token;
  auto [tx, rx] = channel<int>(4);
  ASSERT_EQ(tx.try_send(9), TrySend::sent);
  auto task = start([&]() -> Awaitable<std::optional<int>> {
    auto r = co_await with_cancel(token, rx.recv());
    co_return r.value();
  });
  EXPECT_EQ(finish(task), Result<std::optional<int>>(9));
  // Winning the race must not cancel the caller's own token as a way of stopping the losing side.
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(Cancelling, WithCancelFlattensResultOps) {
  CancellationToken token;
  token.cancel();
  auto task = start([&]() -> Awaitable<bool> {
    // The operation itself returns a Result<int>, yet r is a single Result and not one nested in
    // another. The token was cancelled beforehand, so the error wins even over an operation that
    // could finish at once with 1.
    Result<int> r = co_await with_cancel(token, []() -> Awaitable<Result<int>> { co_return 1; }());
    co_return !r && is_cancelled(r.error());
  });
  EXPECT_EQ(finish(task), Result<bool>(true));
}

TEST_F(Cancelling, AbortOfATaskInsideWithCancelStillEndsTheTask) {
  CancellationToken token;
  auto [tx, rx] = channel<int>(4);
  bool continued = false;
  auto task = start([&]() -> Awaitable<void> {
    (void)co_await with_cancel(token, rx.recv());
    continued = true;
  });
  // The token is never cancelled here. The abort has to end the whole task; if with_cancel turned
  // it into an ordinary error value, the coroutine would go on and set continued.
  task.abort();
  auto r = finish(task);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_FALSE(continued);
}

}  // namespace
}  // namespace tessarin::rt

namespace tessarin::rt {
namespace {

TEST(CancellationStress, CancelsRacingArrivalsNeverLoseAMessage) {
  // The producer cancels the consumer's current token right after each send,
  // so arrivals and cancels race all the time; whichever wins a receive,
  // every message is received exactly once and in order.
  Runtime rt({.worker_threads = 8});
  constexpr int message_count = 3000;
  // The consumer puts a new token here before each receive and the producer cancels whichever one
  // it finds. Both use the token under the mutex.
  struct CurrentToken {
    std::mutex mutex;
    CancellationToken token;
  };
  auto result = block_on(rt, []() -> Awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto current = std::make_shared<CurrentToken>();
    auto [tx, rx] = channel<int>(4);
    auto producer = spawn(ex, [current, tx = std::move(tx)]() mutable -> Awaitable<void> {
      for (int i = 0; i < message_count; ++i) {
        (void)co_await tx.send(i);
        // Taken after the co_await and released at the end of the loop body, so the lock is never
        // held across a suspension, where the coroutine could resume on another thread.
        std::lock_guard lock(current->mutex);
        current->token.cancel();
      }
    });
    int expected = 0;
    int cancels = 0;
    for (;;) {
      // A cancelled token stays cancelled, so each receive needs a new one. The stored copy shares
      // its flag, which lets the producer cancel this very receive.
      CancellationToken token;
      {
        std::lock_guard lock(current->mutex);
        current->token = token;
      }
      auto got = co_await with_cancel(token, rx.recv());
      if (!got) {
        ++cancels;
        continue;
      }
      // Two layers: an error in got means the cancel won, while an empty optional inside it means
      // the channel closed. That happens once the producer, owner of the only sender, is done.
      if (!*got) break;
      // A lost message shows as a gap, for example got 8 expected 7, and a repeated one as a
      // number below the expected.
      if (**got != expected) co_return fmt::format("got {} expected {}", **got, expected);
      ++expected;
    }
    (void)co_await producer.join();
    (void)cancels;  // how many lost the race varies from run to run
    co_return fmt::format("received {}", expected);
  }());
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(*result, fmt::format("received {}", message_count));
}

}  // namespace
}  // namespace tessarin::rt
