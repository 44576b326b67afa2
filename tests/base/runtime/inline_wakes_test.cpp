// Wakes made inside an InlineWakes scope run the woken task when the scope
// ends, on the waking thread, instead of queueing it behind the reactor.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/runtime/inline_wakes.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "support.hpp"

namespace tessarin::rt {
namespace {


struct InlineWakesTest : test::SimulatedRuntime {
  // A task waiting for one value; `got` is set once it has run past the wait.
  struct Waiting {
    OneshotSender<int> sender;
    std::shared_ptr<int> got = std::make_shared<int>(0);
    JoinHandle<void> task;
  };
  Waiting park_one() {
    auto [tx, rx] = oneshot<int>();
    Waiting w{std::move(tx)};
    w.task = start([rx = std::move(rx), got = w.got]() mutable -> Awaitable<void> {
      *got = (co_await rx.recv()).value_or(-1);
    });
    EXPECT_EQ(*w.got, 0);
    return w;
  }
};

TEST_F(InlineWakesTest, TheWokenTaskRunsWhenTheScopeEndsAndNotBefore) {
  struct Case {
    const char* name;
    bool scope;
    bool ran_at_handler_end;
  };
  for (const Case c : {Case{"without a scope the task is queued", false, false},
                       Case{"with a scope it runs as the scope ends", true, true}}) {
    SCOPED_TRACE(c.name);
    auto w = park_one();
    int inside = -1, after = -1;
    boost::asio::post(ex, [&] {
      {
        std::optional<InlineWakes> scope;
        if (c.scope) scope.emplace();
        w.sender.send(7);
        inside = *w.got;
      }
      after = *w.got;
    });
    runtime.run_ready();
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(after, c.ran_at_handler_end ? 7 : 0);
    EXPECT_EQ(*w.got, 7);
    EXPECT_TRUE(finish(w.task).has_value());
  }
}

TEST_F(InlineWakesTest, OnlyTheOutermostScopeHandsTheWakesOver) {
  auto w = park_one();
  int after_inner = -1, after_outer = -1;
  boost::asio::post(ex, [&] {
    {
      InlineWakes outer;
      {
        InlineWakes inner;
        w.sender.send(3);
      }
      after_inner = *w.got;
    }
    after_outer = *w.got;
  });
  runtime.run_ready();
  EXPECT_EQ(after_inner, 0);
  EXPECT_EQ(after_outer, 3);
  EXPECT_TRUE(finish(w.task).has_value());
}

// A task woken in place may wake further tasks: the scope is closed by
// then, so those are queued as usual.
TEST_F(InlineWakesTest, WakesMadeByATaskWokenInPlaceAreQueued) {
  auto second = park_one();
  auto [tx, rx] = oneshot<int>();
  auto relay_got = std::make_shared<int>(0);
  auto relay = start([rx = std::move(rx), relay_got, next = std::move(second.sender)]() mutable -> Awaitable<void> {
    *relay_got = (co_await rx.recv()).value_or(-1);
    next.send(*relay_got + 1);
  });
  int relay_after = -1, second_after = -1;
  boost::asio::post(ex, [&, tx = std::move(tx)]() mutable {
    {
      InlineWakes scope;
      tx.send(10);
    }
    relay_after = *relay_got;
    second_after = *second.got;
  });
  runtime.run_ready();
  EXPECT_EQ(relay_after, 10);
  EXPECT_EQ(second_after, 0);
  EXPECT_EQ(*second.got, 11);
  EXPECT_TRUE(finish(relay).has_value());
  EXPECT_TRUE(finish(second.task).has_value());
}

// Aborting a task whose wake an open scope holds: the wake came first, so
// the task gets its value, once, and ends normally.
TEST_F(InlineWakesTest, AWakeHeldByAScopeSurvivesAnAbort) {
  auto w = park_one();
  boost::asio::post(ex, [&] {
    InlineWakes scope;
    w.sender.send(5);
    w.task.abort();
  });
  runtime.run_ready();
  EXPECT_EQ(*w.got, 5);
  EXPECT_TRUE(finish(w.task).has_value());
}

}  // namespace
}  // namespace tessarin::rt
