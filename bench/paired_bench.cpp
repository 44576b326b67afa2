// Two engine programs on loopback, B paired with A over the Direct Link:
// the p50 of ListRepos from B's window to A (routed_us) beside the same
// call on A's own window (direct_us) in the same run, their ratio, and the
// p99 from a createChat on A until the chat is in B's WatchChats
// (mirror_p99_ms). Prints its figures last as one JSON line.
//
//   paired_bench [--calls=300] [--chats=100] [ENGINE_PROGRAM]
//
// Targets (Release): routed_ratio at most 2.5, mirror_p99_ms at most 40.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "base/json/parse.hpp"
#include "bench_flags.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
namespace json = tessarin::json;

// Sorts its own copy, so the caller's order is kept. The index is p times the size, cut down and
// held to the last element: 300 values at 0.5 give index 150, and 100 values at 0.99 give index
// 99, the largest. An empty vector makes at() throw.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.at(std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size()))));
}

// Looks at the first host only, which is enough with one pairing. "none" never equals "connected",
// so a wait on that state goes on while the list is empty.
std::string host_state(const json::Value& item) {
  const auto* hosts = item.find("hosts");
  if (!hosts || hosts->as_array().empty()) return "none";
  return hosts->as_array()[0].find("state")->as_string();
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = flag(argc, argv, "calls", 300);
  const long chats = flag(argc, argv, "chats", 100);
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto dir_a = tessarin::bench::temp_folder("paired-bench-a");
  const auto dir_b = tessarin::bench::temp_folder("paired-bench-b");
  // Declared outside the block so the text outlives both engines, which are destroyed at the
  // closing brace before their folders are removed.
  std::string figures;
  {
    Engine a(program, dir_a, {{"TESSARIN_DEVICE_NAME", "Office"}});
    Engine b(program, dir_b, {{"TESSARIN_DEVICE_NAME", "Laptop"}});
    // Each window has its own id counter, since A and B are separate connections.
    std::uint64_t ida = 1, idb = 1;
    auto ca = a.connect(ida);
    auto cb = b.connect(idb);
    const std::string a_device = tessarin::bench::slurp(a.data() / "device-id");

    const auto port = std::to_string(tessarin::test::free_loopback_port());
    auto status =
        json::parse(ca->call(ida++, "SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + port + "}"))
            .value();
    if (!status.find("listening") || !status.find("listening")->as_bool()) die("remote access did not start");
    auto offer = json::parse(ca->call(ida++, "BeginPairing", "null")).value();
    // A's watch on pairing requests is sent before B uses the link, so it is in place when the
    // request arrives.
    const std::uint64_t requests = ida++, pairing = idb++;
    ca->send(requests, "WatchPairingRequests", "null");
    cb->send(pairing, "AddRemoteHost", R"({"link":")" + offer.find("uri")->as_string() + R"("})");
    (void)cb->next_item(pairing);
    // Passes over items whose "pending" is null. The lambda dereferences the field, so each item
    // must carry it.
    auto pending = ca->item_where(requests, [](const json::Value& i) { return !i.find("pending")->is_null(); });
    if (pending.is_null()) die("no pairing request reached A");
    ca->call(ida++, "ApprovePairing",
             R"({"requestId":")" + pending.find("pending")->find("requestId")->as_string() +
                 R"(","scopes":["observe","drive","review","workspace"],"fingerprintConfirmed":true})");
    const std::uint64_t hosts = idb++;
    cb->send(hosts, "WatchRemoteHosts", "null");
    // Approval alone does not mean the link is up. Waiting for "connected" keeps connection time
    // out of the routed figures.
    if (host_state(cb->item_where(hosts, [](const json::Value& i) { return host_state(i) == "connected"; })) != "connected")
      die("B never connected to A");

    const std::string routed_params = R"({"targetDeviceId":")" + a_device + R"("})";
    std::vector<double> direct, routed;
    // The calls alternate, so a change in machine load touches both sides. t1 ends one span and
    // starts the next: readings of 0, 200 and 600 µs give 200 direct and 400 routed.
    for (long i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      (void)ca->call(ida++, "ListRepos", "{}");
      auto t1 = Clock::now();
      (void)cb->call(idb++, "ListRepos", routed_params);
      auto t2 = Clock::now();
      direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      routed.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }

  // The opening item is taken off before the clock starts, so the first chat is not timed against
  // the snapshot.
  const std::uint64_t watch = idb++;
  cb->send(watch, "WatchChats", "null");
  (void)cb->next_item(watch);
  std::vector<double> mirror;
  for (long i = 0; i < chats; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    auto t0 = Clock::now();
    // Sent without waiting for the answer, because the span ends when B shows the chat, not when A
    // replies.
    ca->send(ida++, "Mutate", R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" + a_device + R"("})");
    // Compares whole ids, so "bench-1" is not taken for "bench-10". The next chat is created only
    // after this one is seen, so creations never overlap in the figures.
    auto seen = cb->item_where(watch, [&](const json::Value& item) {
      for (const auto& c : item.as_array())
        if (c.find("id")->as_string() == id) return true;
      return false;
    });
    if (seen.is_null()) die("the chat never reached B");
    mirror.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // The ratio printed below divides these two medians. With the default 100 chats the mirror p99
  // is the slowest single sample, so one stall decides it.
  const double direct_us = percentile(direct, 0.5), routed_us = percentile(routed, 0.5);
  char line[256];
  std::snprintf(line, sizeof line, "{\"routed_us\":%.1f,\"direct_us\":%.1f,\"routed_ratio\":%.2f,\"mirror_p99_ms\":%.2f}",
                routed_us, direct_us, routed_us / direct_us, percentile(mirror, 0.99));
  figures = line;
  }
  // The engines have stopped: their folders go.
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
  std::printf("%s\n", figures.c_str());
  return 0;
}
