// `EngineInfo` round trips over the real RPC server through the engine's
// dispatcher, next to the same server with a bare handler that returns the
// same value, measured in one run in alternating batches (so that a change
// in the machine's load weighs on both alike). Prints its figures last as
// one JSON line:
//
//   p50_us, p99_us            one EngineInfo call through the dispatcher
//   bare_p50_us               the same call answered by the bare handler
//   dispatch_overhead_ratio   p50_us / bare_p50_us
//   calls_per_s               EngineInfo calls per second through the
//                             dispatcher, one client calling in a loop
//
//   dispatch_bench [--calls=20000] [--threads=1]
//
// One worker thread by default, as rpc_bench explains.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/methods/method_catalog.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/engine_methods.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;

namespace {

const std::string token(64, 'c');

// Both handlers are given this same value, so their replies carry the same content and the ratio
// shows the dispatcher's share, not a difference in size.
json::Value engine_info_value() {
  json::Object o;
  o.set("deviceId", json::Value("3f2a9c1e-8d4b-4c4e-9a51-0b7e6d2c1f00"));
  o.set("workspaceScope", json::Value("local"));
  json::Array caps;
  for (auto c : {"composer-references-v1", "message-queue-v1", "message-queue-actions-v1",
                 "message-queue-attachments-v1", "message-queue-clean-attachment-text-v1",
                 "message-queue-edit-lease-v1", "harness-updates-v1", "projectless-scratch-v1",
                 "sidebar-section-order-v1", "provider-switch-v1", "voice-client-media-v1", "remote-link-v1"})
    caps.emplace_back(c);
  o.set("capabilities", std::move(caps));
  return o;
}

// Answers every call with the engine's description, as a handler without a
// dispatcher would.
class BareHandler final : public rpc::RpcHandler {
public:
  explicit BareHandler(json::Value info) : info_(std::move(info)) {}
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string, json::Value) override {
    // The method name and the parameters are ignored. info_ is not moved from, so it stays whole
    // for the next call.
    co_return rpc::RpcReply(info_);
  }

private:
  json::Value info_;
};

// Registers the engine methods over the given description, then freezes the table. Registration
// must come first, as freezing gives the table up; if it fails, the program exits with status 1.
std::shared_ptr<rpc::RpcHandler> dispatcher(json::Value info) {
  engine::dispatch::MethodTableBuilder table;
  engine::dispatch::EngineFacts facts{.device_id = "3f2a9c1e-8d4b-4c4e-9a51-0b7e6d2c1f00", .info = std::move(info)};
  if (!engine::dispatch::register_engine_methods(table, std::move(facts))) std::exit(1);
  return engine::dispatch::RpcService::create(
      {.device_id = "3f2a9c1e-8d4b-4c4e-9a51-0b7e6d2c1f00",
       .methods = std::move(table).freeze(),
       .clock = rt::system_clock()});
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Calls one after another, so each sample is one round trip with no other call of this loop in
// flight. samples must outlive the coroutine; the callers' block_on sees to that. A failed call is
// reported and still adds its time.
rt::Awaitable<void> round_trips(std::shared_ptr<rpc::Client> client, int calls, std::vector<double>& samples) {
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    auto r = co_await client->call("EngineInfo", json::Value());
    if (!r) std::fprintf(stderr, "dispatch_bench: call failed: %s\n", r.error().text().c_str());
    samples.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
}

// Counts only calls that succeeded. The deadline is looked at before each call, so the last one
// may end after it.
rt::Awaitable<std::uint64_t> calls_until(std::shared_ptr<rpc::Client> client, SteadyClock::time_point until) {
  std::uint64_t n = 0;
  while (SteadyClock::now() < until)
    if (co_await client->call("EngineInfo", json::Value())) ++n;
  co_return n;
}

struct Served {
  rt::JoinHandle<void> server;
  std::shared_ptr<rpc::Client> client;
};

Served serve(rt::Runtime& runtime, std::shared_ptr<rpc::RpcHandler> handler) {
  // Port 0 lets the system choose a free port, so two servers can run side by side. The port is
  // read before the listener is moved into the accept loop.
  auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "dispatch_bench: bind failed: %s\n", listener.error().message().c_str());
    std::exit(1);
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener->port());
  Served out;
  out.server = rt::spawn(runtime.executor(), rpc::run_rpc_accept_loop(std::move(*listener),
                                                                      std::make_shared<const std::string>(token),
                                                                      std::move(handler), rt::system_clock()));
  auto client = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
  // Two results lie one inside the other: the outer is block_on's, the inner connect's. Both must
  // hold before the double dereference below.
  if (!client || !*client) {
    std::fprintf(stderr, "dispatch_bench: connect failed\n");
    std::exit(1);
  }
  out.client = **client;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  std::size_t threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = static_cast<std::size_t>(std::atoi(argv[i] + 10));
  }
  const int warmup = std::max(100, calls / 10);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = threads}};
  // Both servers and both clients share one runtime, so neither side gets more threads.
  auto bare = serve(runtime, std::make_shared<BareHandler>(engine_info_value()));
  auto dispatched = serve(runtime, dispatcher(engine_info_value()));

  // discarded takes the warm-up times and is not read, so the first calls stay out of the
  // percentiles.
  std::vector<double> bare_us, dispatch_us, discarded;
  (void)rt::block_on(runtime, round_trips(bare.client, warmup, discarded));
  (void)rt::block_on(runtime, round_trips(dispatched.client, warmup, discarded));
  constexpr int batches = 20;
  // 20,000 calls make 1,000 a batch. The division drops the rest: 50 calls make 2 a batch, 40 in
  // all. Fewer than 20 still make 1 a batch, so the samples are never empty.
  const int per_batch = std::max(1, calls / batches);
  for (int b = 0; b < batches; ++b) {
    auto run_bare = [&] { (void)rt::block_on(runtime, round_trips(bare.client, per_batch, bare_us)); };
    auto run_dispatch = [&] { (void)rt::block_on(runtime, round_trips(dispatched.client, per_batch, dispatch_us)); };
    // The side that goes first changes with each batch, so neither always runs right after the
    // other.
    if (b % 2 == 0) {
      run_bare();
      run_dispatch();
    } else {
      run_dispatch();
      run_bare();
    }
  }

  const auto start = SteadyClock::now();
  auto counted = rt::block_on(runtime, calls_until(dispatched.client, start + std::chrono::seconds(1)));
  // Measured after the loop and not taken as 1 s, since the last call can run past the deadline.
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cps = static_cast<double>(counted.value_or(0)) / seconds;

  const double p50 = percentile(dispatch_us, 0.5);
  const double p99 = percentile(dispatch_us, 0.99);
  const double bare_p50 = percentile(bare_us, 0.5);
  for (auto* s : {&bare, &dispatched}) {
    // The client goes first, then the accept loop is told to stop and is joined, all while the
    // runtime still exists to run it.
    s->client.reset();
    s->server.abort();
    (void)rt::block_on(runtime, s->server.join());
  }
  std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"bare_p50_us\":%.1f,\"dispatch_overhead_ratio\":%.3f,"
              "\"calls_per_s\":%.0f}\n",
              p50, p99, bare_p50, p50 / bare_p50, cps);
  return 0;
}
