// Loopback round trip of the local RPC channel next to a bare Beast
// WebSocket echo measured in the same run. Prints its figures last as one
// JSON line:
//
//   p50_us, p99_us        one trivial call through rpc::Client and the server
//   echo_p50_us           one text message echoed by a bare Beast server
//   ratio_p50             p50_us / echo_p50_us
//   calls_per_s_1/_16     calls per second with 1 and 16 clients, each
//                         calling in a loop for one second
//
// The two latencies are taken in alternating batches, so that a change in
// the machine's load weighs on both alike.
//
// Both sides share one runtime, by default with one worker thread: with one
// call in flight, a runtime of several workers mostly measures how fast the
// kernel wakes a sleeping thread (on a virtual machine that can be several
// times the whole round trip, for the bare echo too), not what the RPC layer
// costs. --threads=N measures the same on N workers.
//
//   rpc_bench [--calls=20000] [--threads=1] [--profile=echo|rpc]
//
// --profile runs only the one round trip, for a profiler, and prints no
// figures.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;

namespace {

const std::string token(64, 'b');

class TrivialHandler final : public rpc::RpcHandler {
public:
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string, json::Value params) override {
    co_return rpc::RpcReply(std::move(params));
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double us_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// The peer: a bare Beast echo server and client, coroutines spawned on the
// same runtime as the RPC pieces, so both measurements share its threads.
asio::awaitable<void> echo_session(tcp::socket socket) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    buffer.consume(n);
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

// One batch of echo round trips over a fresh connection whose socket lives
// on the measuring task's own strand (as the RPC client's socket lives on
// its connection task's strand); the connection set-up is not timed.
asio::awaitable<void> echo_round_trips(std::uint16_t port, int calls, std::vector<double>& samples) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  const std::string message = R"({"id":1,"method":"Echo","params":1})";
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
    auto n = co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(n);
    samples.push_back(us_since(start));
  }
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

rt::Awaitable<void> rpc_round_trips(std::shared_ptr<rpc::Client> client, int calls, std::vector<double>& samples) {
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    auto r = co_await client->call("Echo", json::Value(1));
    if (!r) std::fprintf(stderr, "rpc_bench: call failed: %s\n", r.error().text().c_str());
    samples.push_back(us_since(start));
  }
}

rt::Awaitable<std::uint64_t> calls_for(std::shared_ptr<rpc::Client> client, SteadyClock::time_point until) {
  std::uint64_t n = 0;
  while (SteadyClock::now() < until) {
    if (co_await client->call("Echo", json::Value(1))) ++n;
  }
  co_return n;
}

double calls_per_second(rt::Runtime& runtime, const std::string& url, int clients) {
  std::vector<std::shared_ptr<rpc::Client>> handles;
  for (int i = 0; i < clients; ++i) {
    auto c = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
    if (!c || !*c) {
      std::fprintf(stderr, "rpc_bench: connect failed\n");
      std::exit(1);
    }
    handles.push_back(**c);
  }
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::seconds(1);
  std::vector<rt::JoinHandle<std::uint64_t>> tasks;
  for (auto& h : handles) tasks.push_back(rt::spawn(runtime.executor(), calls_for(h, until)));
  std::uint64_t total = 0;
  for (auto& t : tasks) total += rt::block_on(runtime, t.join()).value_or(0);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  std::size_t threads = 1;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = static_cast<std::size_t>(std::atoi(argv[i] + 10));
  }
  const int warmup = std::max(100, calls / 10);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = threads}};
  auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "rpc_bench: bind failed: %s\n", listener.error().message().c_str());
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener->port());
  auto server = rt::spawn(runtime.executor(),
                          rpc::run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(token),
                                                   std::make_shared<TrivialHandler>(), rt::system_clock()));
  auto client = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
  if (!client || !*client) {
    std::fprintf(stderr, "rpc_bench: connect failed\n");
    return 1;
  }

  // The echo peer: a bare Beast server.
  tcp::acceptor echo_acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto echo_port = echo_acceptor.local_endpoint().port();
  auto echo_server = rt::spawn(runtime.executor(), echo_accept(echo_acceptor));

  if (!profile.empty()) {
    std::vector<double> samples;
    if (profile == "echo") (void)rt::block_on(runtime, echo_round_trips(echo_port, calls, samples));
    else (void)rt::block_on(runtime, rpc_round_trips(**client, calls, samples));
    std::exit(0);
  }

  // Warm-up, then both measured in alternating batches, so that a change
  // in the machine's load weighs on both figures alike.
  std::vector<double> echo, rpc, discarded;
  (void)rt::block_on(runtime, echo_round_trips(echo_port, warmup, discarded));
  (void)rt::block_on(runtime, rpc_round_trips(**client, warmup, discarded));
  constexpr int batches = 20;
  const int per_batch = std::max(1, calls / batches);
  for (int b = 0; b < batches; ++b) {
    auto run_echo = [&] { (void)rt::block_on(runtime, echo_round_trips(echo_port, per_batch, echo)); };
    auto run_rpc = [&] { (void)rt::block_on(runtime, rpc_round_trips(**client, per_batch, rpc)); };
    if (b % 2 == 0) {
      run_echo();
      run_rpc();
    } else {
      run_rpc();
      run_echo();
    }
  }
  echo_server.abort();
  (void)rt::block_on(runtime, echo_server.join());

  const double p50 = percentile(rpc, 0.5);
  const double p99 = percentile(rpc, 0.99);
  const double echo_p50 = percentile(echo, 0.5);
  const double cps1 = calls_per_second(runtime, url, 1);
  const double cps16 = calls_per_second(runtime, url, 16);
  client->value().reset();
  server.abort();
  (void)rt::block_on(runtime, server.join());

  std::printf(
      "{\"p50_us\":%.1f,\"p99_us\":%.1f,\"echo_p50_us\":%.1f,\"ratio_p50\":%.3f,\"calls_per_s_1\":%.0f,"
      "\"calls_per_s_16\":%.0f}\n",
      p50, p99, echo_p50, p50 / echo_p50, cps1, cps16);
  return 0;
}
