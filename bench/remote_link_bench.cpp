// The remote link on loopback, with the local RPC channel and a plain
// WebSocket measured in the same run. Prints its figures last as one JSON
// line:
//
//   resume_handshake_ms   p50 from the TCP connect to the host holding the
//                         device's first envelope (resume handshake)
//   link_rpc_us           p50 of one trivial call through rpc::Client over
//                         an encrypted link, both ends as the engines run
//                         them (the device's client driving the link's
//                         socket, the host's link serving the frames)
//   local_rpc_us          p50 of the same call over the local RPC server
//   rtt_ratio             link_rpc_us / local_rpc_us
//   link_mb_per_s         1 MiB envelopes one way over a link
//   plain_mb_per_s        the same bytes as 1 MiB messages over a plain
//                         WebSocket
//
// The latencies are taken in alternating batches, so that a change in the
// machine's load weighs on both alike, on one worker thread as rpc_bench;
// the throughput runs on two, one for each side.
//
//   remote_link_bench [--calls=5000] [--handshakes=300] [--mib=256]
//                     [--profile=link|local]
//
// --profile runs the calls of one channel only, for a profiler or an
// instruction count, prints their p50 on stderr and stops there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "remote/device_link.hpp"
#include "remote/link.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/remote_link.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;
using namespace tessarin::remote;

namespace {

const std::string token(64, 'b');
constexpr std::size_t mib = 1024 * 1024;

class TrivialHandler final : public rpc::RpcHandler {
public:
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string, json::Value params) override {
    co_return rpc::RpcReply(std::move(params));
  }
};

using test::filled_key;
using BenchHost = test::FakeLinkHost;

struct Accepted {
  RemoteResult<AcceptedLink> link;
  SteadyClock::time_point at;
};

rt::Awaitable<void> accept_loop(tcp::acceptor& acceptor, BenchHost& host, rt::Sender<Accepted> out) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each step named: GCC 12 destroys a co_await result inside a braced
    // initializer, and an aggregate temporary in a co_await operand, twice.
    auto link = co_await accept_link(std::move(socket), host, rt::system_clock());
    Accepted accepted{std::move(link), SteadyClock::now()};
    if (!co_await out.send(std::move(accepted))) co_return;
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double us_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "remote_link_bench: %s\n", what.c_str());
  std::exit(1);
}

rt::Awaitable<void> round_trips(std::shared_ptr<rpc::Client> client, int calls, std::vector<double>& samples) {
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    auto r = co_await client->call("Echo", json::Value(1));
    if (!r) die("call failed: " + r.error().text());
    samples.push_back(us_since(start));
  }
}

// The host side of an RPC link, as the host's sessions run it: the link
// serves the frames itself.
rt::Awaitable<void> serve_link(ResumedLink link) {
  auto [kicks_tx, kicks] = rt::channel<KickReason>(1);
  LinkRun run{std::move(link.socket), std::move(link.crypto), std::move(link.first_envelope), {}, {},
              KickKeepalive{std::move(kicks)}};
  run.serve = std::make_shared<TrivialHandler>();
  (void)co_await run_link(std::move(run), rt::system_clock());
}

rt::Awaitable<void> send_envelopes(LinkSocket& socket, LinkCrypto& crypto, std::size_t count) {
  const std::string envelope(mib, 'x');
  for (std::size_t i = 0; i < count; ++i)
    if (!co_await send_envelope(socket, crypto, envelope)) die("sending an envelope failed");
}

rt::Awaitable<std::size_t> recv_envelopes(LinkSocket& socket, LinkCrypto& crypto, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto e = co_await recv_envelope(socket, crypto);
    if (!e) die("receiving an envelope failed: " + e.error().text());
    bytes += e->size();
  }
  co_return bytes;
}

// The same bytes over a plain WebSocket: a sink server and a sender.
rt::Awaitable<void> plain_sink(tcp::acceptor& acceptor, std::size_t count, rt::Sender<double> seconds) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(2 * mib);
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  auto start = SteadyClock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto n = co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(n);
  }
  (void)co_await seconds.send(std::chrono::duration<double>(SteadyClock::now() - start).count());
}

rt::Awaitable<void> plain_send(std::uint16_t port, std::size_t count) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.write_buffer_bytes(128 * 1024);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  ws.binary(true);
  const std::string message(mib, 'x');
  for (std::size_t i = 0; i < count; ++i) co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
  auto [ec] = co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 5000;
  int handshakes = 300;
  std::size_t envelopes = 256;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--handshakes=", 13) == 0) handshakes = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    if (std::strncmp(argv[i], "--mib=", 6) == 0) envelopes = static_cast<std::size_t>(std::atoi(argv[i] + 6));
  }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  auto ex = runtime.executor();

  BenchHost host;
  Identity device = Identity::from_private_key(filled_key(0x22));
  host.devices = {test::paired_device("bench-device", device.public_key)};
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto [accepted_tx, accepted] = rt::channel<Accepted>(4);
  auto acceptor_task = rt::spawn(ex, accept_loop(acceptor, host, std::move(accepted_tx)));
  auto dial = [&] {
    auto link = rt::block_on(runtime, connect_link(address, device, ResumeWith{host.me.public_key}, rt::system_clock()));
    if (!link || !*link) die("connect failed");
    return std::move(**link);
  };
  auto take_accepted = [&] {
    auto got = rt::block_on(runtime, accepted.recv());
    if (!got || !*got || !(*got)->link) die("accept failed");
    return std::move(**got);
  };

  // Resume handshakes: connect, the device's first envelope, the host holds it.
  std::vector<double> handshake_ms;
  const std::string echo = control_text(RemoteControl::Echo);
  for (int i = 0; i < handshakes + 20; ++i) {
    auto start = SteadyClock::now();
    auto link = dial();
    if (!rt::block_on(runtime, send_envelope(*link.socket, link.crypto, echo)).value()) die("first envelope failed");
    auto got = take_accepted();
    if (i >= 20) handshake_ms.push_back(std::chrono::duration<double, std::milli>(got.at - start).count());
  }

  // RPC over a link, next to the local RPC server.
  // The device's side as a paired computer runs it: the client drives the
  // link's socket.
  rt::TaskTracker device_tasks;
  auto device_link = start_device_link(dial(), rt::system_clock(), ex, device_tasks);
  auto link_client = rpc::Client::start_on_socket(ex, std::move(device_link.socket), "bench link");
  auto served = take_accepted();
  auto host_session = rt::spawn(ex, serve_link(std::get<ResumedLink>(std::move(*served.link))));

  auto listener = rpc::RpcListener::bind(ex, "127.0.0.1", 0);
  if (!listener) die("bind failed");
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener->port());
  auto server = rt::spawn(ex, rpc::run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(token),
                                                       std::make_shared<TrivialHandler>(), rt::system_clock()));
  auto local = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
  if (!local || !*local) die("local connect failed");
  auto local_client = **local;

  std::vector<double> link_us, local_us, discarded;
  (void)rt::block_on(runtime, round_trips(link_client, 200, discarded));
  (void)rt::block_on(runtime, round_trips(local_client, 200, discarded));
  constexpr int batches = 20;
  const int per_batch = std::max(1, calls / batches);
  if (!profile.empty()) {
    if (profile != "link" && profile != "local") die("--profile takes link or local");
    auto& client = profile == "link" ? link_client : local_client;
    std::vector<double> samples;
    (void)rt::block_on(runtime, round_trips(client, per_batch * batches, samples));
    std::fprintf(stderr, "remote_link_bench: %s p50 %.1f us\n", profile.c_str(), percentile(samples, 0.5));
    std::fflush(stderr);
    std::_Exit(0);
  }
  for (int b = 0; b < batches; ++b) {
    if (b % 2 == 0) {
      (void)rt::block_on(runtime, round_trips(link_client, per_batch, link_us));
      (void)rt::block_on(runtime, round_trips(local_client, per_batch, local_us));
    } else {
      (void)rt::block_on(runtime, round_trips(local_client, per_batch, local_us));
      (void)rt::block_on(runtime, round_trips(link_client, per_batch, link_us));
    }
  }

  // Throughput: 1 MiB envelopes one way, then the same over a plain
  // socket. Sender and receiver stand for two machines: a runtime of two
  // workers lets each side have its own thread, for both figures alike.
  double link_seconds = 0, plain_seconds = 0;
  std::size_t bytes = 0;
  {
    rt::Runtime bulk_runtime{rt::RuntimeOptions{.worker_threads = 2}};
    auto bulk_ex = bulk_runtime.executor();
    tcp::acceptor bulk_acceptor(bulk_ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string bulk_address = "127.0.0.1:" + std::to_string(bulk_acceptor.local_endpoint().port());
    auto host_side = rt::spawn(bulk_ex, [&]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
      auto socket = co_await bulk_acceptor.async_accept(asio::use_awaitable);
      auto link = co_await accept_link(std::move(socket), host, rt::system_clock());
      co_return link;
    });
    auto dialled = rt::block_on(bulk_runtime, connect_link(bulk_address, device, ResumeWith{host.me.public_key},
                                                           rt::system_clock()));
    if (!dialled || !*dialled) die("bulk connect failed");
    auto& bulk = **dialled;
    if (!rt::block_on(bulk_runtime, send_envelope(*bulk.socket, bulk.crypto, echo)).value()) die("first envelope failed");
    auto hosted = rt::block_on(bulk_runtime, host_side.join());
    if (!hosted || !*hosted) die("bulk accept failed");
    auto& receiving = std::get<ResumedLink>(**hosted);
    auto start = SteadyClock::now();
    auto receiver = rt::spawn(bulk_ex, recv_envelopes(*receiving.socket, receiving.crypto, envelopes));
    auto sender = rt::spawn(bulk_ex, send_envelopes(*bulk.socket, bulk.crypto, envelopes));
    bytes = rt::block_on(bulk_runtime, receiver.join()).value();
    link_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    (void)rt::block_on(bulk_runtime, sender.join());

    tcp::acceptor plain_acceptor(bulk_ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto [seconds_tx, seconds_rx] = rt::channel<double>(1);
    auto sink = rt::spawn(bulk_ex, plain_sink(plain_acceptor, envelopes, std::move(seconds_tx)));
    auto plain = rt::spawn(bulk_ex, plain_send(plain_acceptor.local_endpoint().port(), envelopes));
    plain_seconds = rt::block_on(bulk_runtime, seconds_rx.recv()).value().value_or(1.0);
    (void)rt::block_on(bulk_runtime, plain.join());
    (void)rt::block_on(bulk_runtime, sink.join());
  }

  link_client.reset();
  local_client.reset();
  (void)rt::block_on(runtime, device_link.end.recv());
  (void)rt::block_on(runtime, host_session.join());
  server.abort();
  (void)rt::block_on(runtime, server.join());
  acceptor.close();
  accepted.close();
  (void)rt::block_on(runtime, acceptor_task.join());

  const double link_p50 = percentile(link_us, 0.5);
  const double local_p50 = percentile(local_us, 0.5);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "{\"resume_handshake_ms\":%.3f,\"link_rpc_us\":%.1f,\"local_rpc_us\":%.1f,\"rtt_ratio\":%.3f,"
      "\"link_mb_per_s\":%.0f,\"plain_mb_per_s\":%.0f}\n",
      percentile(handshake_ms, 0.5), link_p50, local_p50, link_p50 / local_p50, mb / link_seconds,
      static_cast<double>(envelopes * mib) / 1e6 / plain_seconds);
  return 0;
}
