// Tasks on executors the toolkit does not own: a plain io_context run by one
// or several threads, next to the same traffic on a Runtime. Request/reply
// over channels and oneshots, notify ping-pong, wakes from a plain thread
// and aborts, repeated so that a waiter resumed twice or freed early shows
// under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rt {
namespace {

struct Request {
  int n = 0;
  OneshotSender<int> reply;
};

constexpr int caller_count = 6;
constexpr int calls_each = 20;
constexpr int pings = 50;
constexpr int from_thread_count = 50;
constexpr int round_count = 40;

struct Tally {
  std::atomic<int> replies{0};
  std::atomic<int> wrong{0};
  std::atomic<int> pongs{0};
  std::atomic<int> from_thread{0};
  std::atomic<int> aborted{0};
};

// One round of traffic; returns when every task it spawned has ended.
Awaitable<void> round(Executor ex, std::shared_ptr<Tally> tally) {
  // No structured bindings in this coroutine's body: GCC 12 does not keep
  // them in the coroutine frame, so they dangle after a suspension.
  auto request_channel = channel<Request>(2);
  auto& requests = request_channel.sender;
  auto server = spawn(ex, [inbox = std::move(request_channel.receiver)]() mutable -> Awaitable<void> {
    while (auto r = co_await inbox.recv()) r->reply.send(r->n * 2);
  });

  std::vector<JoinHandle<void>> callers;
  for (int c = 0; c < caller_count; ++c)
    callers.push_back(spawn(ex, [c, tally, requests = requests]() mutable -> Awaitable<void> {
      for (int i = 0; i < calls_each; ++i) {
        auto reply = oneshot<int>();
        int n = c * 1000 + i;
        Request request{n, std::move(reply.sender)};
        auto sent = co_await requests.send(std::move(request));
        if (!sent) co_return;
        auto got = co_await reply.receiver.recv();
        if (got == n * 2) ++tally->replies;
        else ++tally->wrong;
      }
    }));
  requests.reset();

  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  auto pinger = spawn(ex, [=]() -> Awaitable<void> {
    for (int i = 0; i < pings; ++i) {
      ping->notify_one();
      co_await pong->notified();
    }
  });
  auto ponger = spawn(ex, [=]() -> Awaitable<void> {
    for (int i = 0; i < pings; ++i) {
      co_await ping->notified();
      ++tally->pongs;
      pong->notify_one();
    }
  });

  // Wakes from a thread outside the executor, as a pipe reader does.
  auto line_channel = unbounded_channel<int>();
  auto consumer = spawn(ex, [tally, line_rx = std::move(line_channel.receiver)]() mutable -> Awaitable<void> {
    while (co_await line_rx.recv()) ++tally->from_thread;
  });
  std::thread producer([lines = std::move(line_channel.sender)]() mutable {
    for (int i = 0; i < from_thread_count; ++i) (void)lines.try_send(i);
    lines.reset();
  });

  // Waits cut short by an abort, one of them racing a wake.
  auto never = channel<int>(1);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(never.receiver));
  auto victim = spawn(ex, [shared_rx]() -> Awaitable<void> { (void)co_await shared_rx->recv(); });
  auto racer_note = std::make_shared<Notify>();
  auto racer = spawn(ex, [racer_note]() -> Awaitable<void> { co_await racer_note->notified(); });
  victim.abort();
  racer_note->notify_one();
  racer.abort();

  (void)co_await server.join();
  for (auto& c : callers) (void)co_await c.join();
  (void)co_await pinger.join();
  (void)co_await ponger.join();
  (void)co_await consumer.join();
  if (auto r = co_await victim.join(); !r && is_cancelled(r.error())) ++tally->aborted;
  (void)co_await racer.join();
  producer.join();
}

// Runs round_count rounds as tasks on `ex`; `drive` runs the executor until
// `done` is set.
void run_rounds(Executor ex, const std::function<void(std::atomic<bool>& done)>& drive) {
  auto tally = std::make_shared<Tally>();
  std::atomic<bool> done{false};
  auto root = spawn(ex, [ex, tally, &done]() -> Awaitable<void> {
    for (int i = 0; i < round_count; ++i) co_await round(ex, tally);
    done = true;
  });
  drive(done);
  ASSERT_TRUE(done);
  EXPECT_EQ(tally->wrong, 0);
  EXPECT_EQ(tally->replies, round_count * caller_count * calls_each);
  EXPECT_EQ(tally->pongs, round_count * pings);
  EXPECT_EQ(tally->from_thread, round_count * from_thread_count);
  EXPECT_EQ(tally->aborted, round_count);
}

class PlainIoContext : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PlainIoContext, TrafficRunsToItsEndWithEveryReplyDelivered) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  run_rounds(io.get_executor(), [&](std::atomic<bool>& done) {
    std::vector<std::thread> extra;
    for (std::size_t i = 1; i < GetParam(); ++i) extra.emplace_back([&] { io.run(); });
    // Never waits inside run_one(): `done` may be set on another thread,
    // after which nothing is left to wake this one.
    while (!done)
      if (io.poll_one() == 0) std::this_thread::yield();
    work.reset();
    io.stop();
    for (auto& t : extra) t.join();
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, PlainIoContext, ::testing::Values(1, 4));

TEST(RuntimeTraffic, WithoutWorkersDrivenByRunReady) {
  Runtime rt({.worker_threads = 0, .blocking_threads = 1});
  run_rounds(rt.executor(), [&](std::atomic<bool>& done) {
    while (!done)
      if (rt.run_ready() == 0) std::this_thread::yield();
  });
}

TEST(RuntimeTraffic, WithWorkers) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  run_rounds(rt.executor(), [&](std::atomic<bool>& done) {
    while (!done) std::this_thread::yield();
  });
}

}  // namespace
}  // namespace tessarin::rt

namespace tessarin::rt {
namespace {

// A spawned task counts as work, so run() does not return while tasks are
// parked; poll() does. Waking them then lets them end when the context runs
// again; destroying the context first drops them (their frames are
// destroyed, their code after the wait never runs), and the wakes that come
// afterwards find nobody, touching no freed memory.
TEST(PlainIoContextLifetime, TasksParkedOnAContextAreWokenOrDroppedWithIt) {
  for (bool destroy_first : {false, true}) {
    SCOPED_TRACE(destroy_first ? "context destroyed first" : "woken first");
    auto ch = channel<int>(1);
    auto reply = oneshot<int>();
    auto note = std::make_shared<Notify>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto frames = std::make_shared<int>(0);  // one owner per live task frame
    {
      auto io = std::make_unique<boost::asio::io_context>();
      auto ex = io->get_executor();
      // Handles hold a strand of the context, so they go before it does.
      std::vector<JoinHandle<void>> tasks;
      tasks.push_back(spawn(ex, [rx = std::move(ch.receiver), ended, frames]() mutable -> Awaitable<void> {
        while (co_await rx.recv()) {
        }
        ++*ended;
      }));
      tasks.push_back(spawn(ex, [reply_rx = std::move(reply.receiver), ended, frames]() mutable -> Awaitable<void> {
        (void)co_await reply_rx.recv();
        ++*ended;
      }));
      tasks.push_back(spawn(ex, [note, ended, frames]() -> Awaitable<void> {
        co_await note->notified();
        ++*ended;
      }));
      io->poll();
      EXPECT_EQ(*ended, 0) << "every task is parked";
      EXPECT_EQ(frames.use_count(), 4);
      if (!destroy_first) {
        ch.sender.reset();
        EXPECT_TRUE(reply.sender.send(1));
        note->notify_one();
        io->restart();
        io->run();  // returns once the tasks ended
        EXPECT_EQ(*ended, 3);
        for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
        tasks.clear();
        io.reset();
      } else {
        for (auto& t : tasks) EXPECT_FALSE(t.is_finished());
        tasks.clear();
        io.reset();
        EXPECT_EQ(frames.use_count(), 1) << "every task frame is gone with the context";
        ch.sender.reset();
        EXPECT_FALSE(reply.sender.send(1)) << "the receiving task was dropped";
        note->notify_one();
        EXPECT_EQ(*ended, 0);
      }
    }
    EXPECT_EQ(frames.use_count(), 1);
  }
}

}  // namespace
}  // namespace tessarin::rt
