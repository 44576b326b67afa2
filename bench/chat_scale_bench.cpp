// What a chat costs as a user's history grows: the real engine program on
// loopback with the mock agent, one project (a space over a git checkout),
// and chats created in it one `Mutate createChat` at a time up to SMALL
// chats and then on to LARGE, all in one run. At each of the two sizes:
//
//   create_p50_ms, create_p99_ms   the createChat calls that brought the
//                                  project to that size (the last 1,000)
//   watch_ms                       a new WatchChats stream's first item,
//                                  holding every chat
//   rss_mb                         the engine's resident memory, no chat open
//
// One WatchChats is opened (and cancelled) after each thousand, as a window
// that comes and goes. Then the engine is stopped and started again on the
// same folder: restart_ready_ms from the start of the process to the first
// EngineReady that says ready, restart_watch_ms the first WatchChats item
// holding every chat after it, restart_rss_mb. The ratios put LARGE beside
// SMALL: create_p50_ratio, and rss_kb_per_chat, the growth of resident
// memory per chat between the two. Prints its figures last as one JSON line.
//
//   chat_scale_bench [--small=1000] [--large=10000] [--keep] [ENGINE_PROGRAM]
//   chat_scale_bench --again=FOLDER [--large=10000] [ENGINE_PROGRAM]
//
// --keep leaves the folder (its path on standard error) for a profile of
// the engine started on it. --again only starts the engine again on such a
// folder, made with the same --large, and prints the restart figures.
//
// Targets (Release, large 10,000): create_p50_ratio at most 1.5,
// large_create_p99_ms at most 5, large_watch_ms and restart_watch_ms at most
// 60, restart_ready_ms at most 150, rss_kb_per_chat at most 6.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::slurp;
using tessarin::bench::text_flag;
namespace json = tessarin::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The process's resident memory now, in MiB.
double rss_mb(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A checkout on branch main with one empty commit.
void make_checkout(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto at = " -C '" + folder.string() + "'";
  if (std::system(("git" + at + " init -q -b main").c_str()) != 0 ||
      std::system(("git" + at + " -c user.name=b -c user.email=b@e commit -q --allow-empty -m one").c_str()) != 0)
    die("git cannot make the project's checkout");
}

// A new WatchChats stream's first item holding all `chats` rows (the list
// is published a moment after the last createChat is answered): how long it
// took. The stream is cancelled after.
double first_watch(tessarin::test::RpcClient& client, std::uint64_t& id, std::size_t chats) {
  const auto watch = id++;
  const auto sent = Clock::now();
  client.send(watch, "WatchChats", "null");
  for (;;) {
    auto item = client.next_item(watch, std::chrono::seconds(60));
    if (!item.is_array()) die("WatchChats sent no item");
    if (item.as_array().size() == chats) break;
  }
  const double took = ms_since(sent);
  client.cancel(watch);
  return took;
}

struct Size {
  double create_p50 = 0;
  double create_p99 = 0;
  double watch = 0;
  double rss = 0;
};

// Started on `folder` (its data kept from an earlier run): the time to the
// first EngineReady that says ready, polled every millisecond.
std::unique_ptr<tessarin::test::RpcClient> ready_client(Engine& engine, std::uint64_t& id, Clock::time_point start,
                                                        double& ready_ms) {
  const auto port = engine.port();
  auto token = slurp(engine.data() / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto client = std::make_unique<tessarin::test::RpcClient>(port, token);
  client->on_failure = [](const std::string& what) { die(what); };
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (client->call(id++, "EngineReady", "null") != R"({"ready":true})") {
    if (Clock::now() >= until) die("the engine never got ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ready_ms = ms_since(start);
  return client;
}

// Stopped and started again on `folder`: the restart figures.
struct Restart {
  double ready_ms = 0;
  double watch_ms = 0;
  double rss = 0;
};

Restart restart(const std::filesystem::path& program, const std::filesystem::path& folder, long chats) {
  Restart r;
  const auto start = Clock::now();
  Engine engine(program, folder);
  std::uint64_t id = 1;
  auto client = ready_client(engine, id, start, r.ready_ms);
  r.watch_ms = first_watch(*client, id, static_cast<std::size_t>(chats));
  r.rss = rss_mb(engine.process.pid());
  client->send(id++, "StopEngine", "null");
  engine.wait_stopped();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto again = text_flag(argc, argv, "--again"); !again.empty()) {
    const long chats = flag(argc, argv, "--large", 10000);
    const auto r = restart(tessarin::bench::engine_program(argc, argv), std::filesystem::path(again), chats);
    std::printf("{\"large\":%ld,\"restart_ready_ms\":%.1f,\"restart_watch_ms\":%.1f,\"restart_rss_mb\":%.1f}\n", chats,
                r.ready_ms, r.watch_ms, r.rss);
    return 0;
  }
  const long small = std::max(1000L, flag(argc, argv, "--small", 1000));
  const long large = std::max(small + 1000, flag(argc, argv, "--large", 10000));
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("chat-scale-bench");
  const auto project = folder / "project";
  make_checkout(project);

  Size at_small, at_large;
  {
    Engine engine(program, folder);
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    const auto device = slurp(engine.data() / "device-id");
    auto space = client.call(id++, "Mutate",
                             R"({"op":"createSpace","spaceId":"bench-project","deviceId":")" + device +
                                 R"(","path":")" + project.string() + R"(","name":"project","gitDetected":true})");
    if (space.find("error") != std::string::npos || space.starts_with("err")) die("createSpace: " + space);

    std::vector<double> creates;
    creates.reserve(1000);
    for (long n = 1; n <= large; ++n) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%06ld", n);
      const auto sent = Clock::now();
      auto made = client.call(id++, "Mutate",
                              std::string(R"({"op":"createChat","chatId":")") + chat +
                                  R"(","spaceId":"bench-project","config":{"harness":"mock","sandbox":"workspace-write"}})",
                              std::chrono::seconds(60));
      creates.push_back(ms_since(sent));
      if (!made.starts_with(R"({"ok":true)")) die(std::string("createChat ") + chat + ": " + made);
      if (n % 1000 != 0) continue;
      Size* at = n == small ? &at_small : n == large ? &at_large : nullptr;
      if (at) {
        at->create_p50 = percentile(creates, 0.50);
        at->create_p99 = percentile(creates, 0.99);
        at->rss = rss_mb(engine.process.pid());
      }
      const double watched = first_watch(client, id, static_cast<std::size_t>(n));
      if (at) at->watch = watched;
      std::fprintf(stderr, "%ld chats: create p50 %.3f ms p99 %.3f ms, first WatchChats %.1f ms, rss %.1f MB\n", n,
                   percentile(creates, 0.50), percentile(creates, 0.99), watched, rss_mb(engine.process.pid()));
      creates.clear();
    }
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }

  const auto again = restart(program, folder, large);
  if (std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--keep"; })) {
    std::fprintf(stderr, "kept %s\n", folder.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  const double ratio = at_small.create_p50 > 0 ? at_large.create_p50 / at_small.create_p50 : 0;
  const double kb_per_chat = (at_large.rss - at_small.rss) * 1024.0 / static_cast<double>(large - small);
  std::printf("{\"small\":%ld,\"large\":%ld,\"small_create_p50_ms\":%.3f,\"small_create_p99_ms\":%.3f,"
              "\"large_create_p50_ms\":%.3f,\"large_create_p99_ms\":%.3f,\"create_p50_ratio\":%.2f,"
              "\"small_watch_ms\":%.1f,\"large_watch_ms\":%.1f,\"small_rss_mb\":%.1f,\"large_rss_mb\":%.1f,"
              "\"rss_kb_per_chat\":%.2f,\"restart_ready_ms\":%.1f,\"restart_watch_ms\":%.1f,\"restart_rss_mb\":%.1f}\n",
              small, large, at_small.create_p50, at_small.create_p99, at_large.create_p50, at_large.create_p99, ratio,
              at_small.watch, at_large.watch, at_small.rss, at_large.rss, kb_per_chat, again.ready_ms,
              again.watch_ms, again.rss);
  return 0;
}
