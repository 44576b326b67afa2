// A paired device calling the real engine program over its Direct Link,
// beside the window's local RPC, in the same run. Prints its figures last
// as one JSON line:
//
//   remote_call_us     p50 of EngineInfo from a paired device: rpc::Client
//                      over an encrypted link, through the host's session,
//                      scope check and the paired devices' door
//   local_call_us      p50 of EngineInfo from rpc::Client over the local
//                      RPC WebSocket
//   remote_call_ratio  remote_call_us / local_call_us (target <= 1.5)
//
// The device pairs by code as a user would (the window's client opens the
// offer and approves it), then both clients call in alternating batches so
// that the machine's load weighs on both alike.
//
//   remote_host_bench [--calls=3000] [engine program]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/version.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "remote/device_link.hpp"
#include "remote/link.hpp"
#include "remote/offer.hpp"
#include "rpc/client.hpp"
#include "support/rpc_client.hpp"

using namespace tessarin;
using namespace tessarin::remote;
using SteadyClock = std::chrono::steady_clock;
using bench::die;

namespace {

double us_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

double p50(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

rt::Awaitable<void> round_trips(std::shared_ptr<rpc::Client> client, int calls, std::vector<double>& samples) {
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    auto r = co_await client->call("EngineInfo", json::Value(json::Object{}));
    if (!r) die("EngineInfo failed: " + r.error().text());
    samples.push_back(us_since(start));
  }
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v) die("not JSON: " + text);
  return *v;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = static_cast<int>(bench::flag(argc, argv, "--calls", 3000));
  bench::Engine engine(bench::engine_program(argc, argv), bench::temp_folder("remote-host-bench"));
  std::uint64_t id = 1;
  auto window = engine.connect(id);

  const auto port = std::to_string(tessarin::test::free_loopback_port());
  auto status =
      parsed(window->call(id++, "SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + port + "}"));
  const auto* addresses = status.find("addresses");
  if (!addresses || addresses->as_array().empty()) die("remote access did not listen: " + json::write(status));
  const std::string address = addresses->as_array()[0].as_string();
  const std::uint64_t watch = id++;
  window->send(watch, "WatchPairingRequests", "null");
  (void)window->next_item(watch);
  auto offer = parsed(window->call(id++, "BeginPairing", "null"));
  auto link = PairOffer::parse(offer.find("uri")->as_string());
  if (!link) die("bad pair link");
  auto code = parse_code(offer.find("code")->as_string());
  if (!code) die("bad code");

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  auto ex = runtime.executor();
  Key32 key{};
  key.fill(0x5a);
  const Identity device = Identity::from_private_key(key);
  auto pairing = rt::spawn(ex, [&]() -> rt::Awaitable<RemoteResult<PairResult>> {
    auto l = co_await connect_link(address, device, PairWith{PairVia::Code, pairing_psk_from_code(*code), {}},
                                   rt::system_clock());
    if (!l) co_return remote_fail(l.error());
    PairRequest request{"Bench Phone", "linux", std::string(tessarin::version), std::vector{RemoteScope::Observe}};
    if (auto sent = co_await send_envelope(*l->socket, l->crypto, write_pair_request(request)); !sent)
      co_return remote_fail(sent.error());
    auto answer = co_await recv_envelope(*l->socket, l->crypto);
    if (!answer) co_return remote_fail(answer.error());
    co_return read_pair_result(*answer);
  });
  auto waiting = window->item_where(watch, [](const json::Value& item) { return !item.find("pending")->is_null(); });
  if (waiting.is_null()) die("no pairing request arrived");
  const std::string request_id = waiting.find("pending")->find("requestId")->as_string();
  auto approved = window->call(id++, "ApprovePairing",
                               R"({"requestId":")" + request_id + R"(","scopes":["observe"],"fingerprintConfirmed":true})");
  auto paired = rt::block_on(runtime, pairing.join());
  if (!paired || !*paired) die("pairing failed: " + approved);

  // The paired device's RPC client over its resumed link, as a paired
  // computer runs it: the client drives the link's socket.
  auto resumed = rt::block_on(runtime, connect_link(address, device, ResumeWith{link->host_key}, rt::system_clock()));
  if (!resumed || !*resumed) die("resume failed");
  rt::TaskTracker device_tasks;
  auto device_link = start_device_link(std::move(**resumed), rt::system_clock(), ex, device_tasks);
  auto remote = rpc::Client::start_on_socket(ex, std::move(device_link.socket), "bench link");

  const std::string token(text::trim_ascii(bench::slurp(engine.data() / "ipc-token")));
  auto local_connected = rt::block_on(runtime, rpc::connect("ws://127.0.0.1:" + std::to_string(engine.port()), token,
                                                                   {.clock = rt::system_clock()}));
  if (!local_connected) die("local connect failed");
  if (!*local_connected) die("local connect failed: " + local_connected->error().text);
  auto local = **local_connected;

  std::vector<double> remote_us, local_us, warm;
  (void)rt::block_on(runtime, round_trips(remote, 200, warm));
  (void)rt::block_on(runtime, round_trips(local, 200, warm));
  const int batch = 100;
  for (int done = 0; done < calls; done += batch) {
    (void)rt::block_on(runtime, round_trips(remote, batch, remote_us));
    (void)rt::block_on(runtime, round_trips(local, batch, local_us));
  }
  const double remote_p50 = p50(remote_us), local_p50 = p50(local_us);

  remote.reset();
  local.reset();
  (void)rt::block_on(runtime, device_link.end.recv());
  std::printf("{\"remote_call_us\":%.1f,\"local_call_us\":%.1f,\"remote_call_ratio\":%.2f,\"calls\":%d}\n",
              remote_p50, local_p50, remote_p50 / local_p50, calls);
  return 0;
}
