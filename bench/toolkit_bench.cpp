// Costs of the runtime toolkit's two hottest paths: a message through a
// channel, and spawning a task. Prints one JSON line last:
//   {"channel_ns_per_msg": ..., "spawn_ns_per_task": ...}
// with extra figures for context: the ping-pong round trip between two
// tasks, the same streaming workload on Asio's own concurrent_channel (the
// peer this toolkit's channel would otherwise be), and spawning on a runtime
// with a single worker.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/env/environment.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"

namespace rt = tessarin::rt;

namespace {

using Clock = std::chrono::steady_clock;

double ns_per(Clock::duration total, long count) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()) / double(count);
}

// A producer task streams `count` messages to a consumer task through a
// bounded channel; the time per message covers one send and one receive.
double channel_stream(rt::Runtime& runtime, long count) {
  auto start = Clock::now();
  auto received = rt::block_on(runtime, [](long n) -> rt::Awaitable<long> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::channel<long>(256);
    auto producer = rt::spawn(ex, [n, tx = std::move(tx)]() mutable -> rt::Awaitable<void> {
      for (long i = 0; i < n; ++i) (void)co_await tx.send(i);
    });
    long got = 0;
    while (co_await rx.recv()) ++got;
    (void)co_await producer.join();
    co_return got;
  }(count));
  auto elapsed = Clock::now() - start;
  if (!received || *received != count) std::fprintf(stderr, "channel bench lost messages\n");
  return ns_per(elapsed, count);
}

// Two tasks bounce one message back and forth: the full round trip.
double channel_ping_pong(rt::Runtime& runtime, long count) {
  auto start = Clock::now();
  (void)rt::block_on(runtime, [](long n) -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ping_tx, ping_rx] = rt::channel<long>(1);
    auto [pong_tx, pong_rx] = rt::channel<long>(1);
    auto echo = rt::spawn(ex, [rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable -> rt::Awaitable<void> {
      while (auto v = co_await rx.recv()) (void)co_await tx.send(*v);
    });
    for (long i = 0; i < n; ++i) {
      (void)co_await ping_tx.send(i);
      (void)co_await pong_rx.recv();
    }
    ping_tx.reset();
    (void)co_await echo.join();
  }(count));
  return ns_per(Clock::now() - start, count);
}

double asio_channel_stream(rt::Runtime& runtime, long count) {
  using AsioChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, long)>;
  auto start = Clock::now();
  (void)rt::block_on(runtime, [](long n) -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<AsioChannel>(ex, 256);
    auto producer = rt::spawn(ex, [n, channel]() -> rt::Awaitable<void> {
      for (long i = 0; i < n; ++i) co_await channel->async_send(boost::system::error_code{}, i, boost::asio::use_awaitable);
      channel->close();
    });
    try {
      for (;;) (void)co_await channel->async_receive(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    (void)co_await producer.join();
  }(count));
  return ns_per(Clock::now() - start, count);
}

// One task spawns `count` trivial tasks and joins them.
double spawn_cost(rt::Runtime& runtime, long count) {
  auto start = Clock::now();
  (void)rt::block_on(runtime, [](long n) -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // In batches, the way a service starts a handful of tasks at a time.
    constexpr long batch = 64;
    std::vector<rt::JoinHandle<int>> tasks;
    tasks.reserve(batch);
    for (long done = 0; done < n; done += batch) {
      for (long i = 0; i < batch; ++i) tasks.push_back(rt::spawn(ex, []() -> rt::Awaitable<int> { co_return 1; }));
      for (auto& t : tasks) (void)co_await t.join();
      tasks.clear();
    }
  }(count));
  return ns_per(Clock::now() - start, count);
}

}  // namespace

int main() {
  // The engine's shape: one worker per processor (BENCH_THREADS overrides).
  const auto override_threads = tessarin::env::Environment::from_process().raw("BENCH_THREADS");
  const int asked = override_threads ? std::atoi(override_threads->c_str()) : 0;
  std::size_t threads = asked > 0 ? std::size_t(asked) : std::max(1u, std::thread::hardware_concurrency());
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = threads});
  constexpr long message_count = 400'000;
  constexpr long round_trips = 100'000;
  constexpr long task_count = 200'000;

  // Warm up allocators and threads, then take the better of three runs.
  (void)channel_stream(runtime, 10'000);
  (void)spawn_cost(runtime, 10'000);
  double channel = 1e18, ping_pong = 1e18, asio_peer = 1e18, spawn = 1e18;
  for (int run = 0; run < 3; ++run) {
    channel = std::min(channel, channel_stream(runtime, message_count));
    ping_pong = std::min(ping_pong, channel_ping_pong(runtime, round_trips));
    asio_peer = std::min(asio_peer, asio_channel_stream(runtime, message_count));
    spawn = std::min(spawn, spawn_cost(runtime, task_count));
  }
  // The same spawn workload with one worker: the toolkit's own cost, without
  // the wake-ups of idle workers that dominate it on a many-core runtime.
  double spawn_one_worker = 1e18;
  {
    rt::Runtime single(rt::RuntimeOptions{.worker_threads = 1});
    for (int run = 0; run < 3; ++run) spawn_one_worker = std::min(spawn_one_worker, spawn_cost(single, task_count));
  }
  std::printf("%s\n", fmt::format("{{\"channel_ns_per_msg\": {:.1f}, \"spawn_ns_per_task\": {:.1f}, "
                                  "\"channel_ping_pong_ns\": {:.1f}, \"asio_concurrent_channel_ns_per_msg\": {:.1f}, "
                                  "\"spawn_ns_per_task_one_worker\": {:.1f}, \"worker_threads\": {}}}",
                                  channel, spawn, ping_pong, asio_peer, spawn_one_worker, threads)
                          .c_str());
  return 0;
}
