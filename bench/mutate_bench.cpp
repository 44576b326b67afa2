// renameChat through Mutate over the real RPC server and dispatcher, with
// 1,000 chats in the registry and one WatchChats watcher; the watcher has
// a connection of its own (--shared-connection puts it on the renames' one,
// where every reply waits behind the 330 KB items sent before it). The
// registry is kept in the engine's document store. The worker threads
// serve both ends. Each rename gives a chat the title "t<sequence>"; the watcher
// notes when an item first shows a sequence (renames are sent one after the
// other, so an item with sequence N shows every rename up to N). Prints its
// figures last as one JSON line:
//
//   mutate_per_s   renames answered per second, one client calling in a loop
//   view_p50_ms,   from sending a rename to receiving the first WatchChats
//   view_p99_ms    item that shows it
//   mutate_p50_ms, from sending a rename to its answer (the answer waits
//   mutate_p99_ms  for the save that holds the rename and the views pass
//                  of that save, which hands the lists showing it to the
//                  watchers' streams; the streams space their items, the
//                  answers wait for no spacing)
//
//   mutate_bench [--renames=5000] [--chats=1000] [--threads=2] [--shared-connection]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/version.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/row_writers.hpp"
#include "engine/workspace/workspace_methods.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "sync/store/docs_store.hpp"

using SteadyClock = std::chrono::steady_clock;
using namespace tessarin;

namespace {

const std::string token(64, 'c');
constexpr std::string_view device = "bench-device";

std::string chat_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "chat-%04d", i);
  return buf;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Timeline {
  std::vector<SteadyClock::time_point> sent;
  std::vector<SteadyClock::time_point> seen;
  std::vector<SteadyClock::time_point> answered;
  std::atomic<int> newest{-1};  // the highest sequence an item showed
};

// The highest "t<N>" title of the item.
int newest_in(const json::Value& item) {
  int newest = -1;
  for (const auto& row : item.as_array()) {
    const auto* title = row.find("title");
    if (!title || !title->is_string()) continue;
    const auto& text = title->as_string();
    if (text.size() > 1 && text[0] == 't') newest = std::max(newest, std::atoi(text.c_str() + 1));
  }
  return newest;
}

rt::Awaitable<void> watch(std::shared_ptr<rpc::Client> client, Timeline& t, std::atomic<bool>& first) {
  auto stream = co_await client->stream("WatchChats", json::Value());
  if (!stream) co_return;
  for (;;) {
    auto step = co_await (*stream)->next();
    if (!step || !*step) co_return;
    const auto now = SteadyClock::now();
    first = true;
    const int shown = newest_in(**step);
    for (int s = t.newest + 1; s <= shown && s < static_cast<int>(t.seen.size()); ++s) t.seen[s] = now;
    if (shown > t.newest) t.newest = shown;
    if (shown + 1 >= static_cast<int>(t.seen.size())) co_return;
  }
}

rt::Awaitable<void> renames(std::shared_ptr<rpc::Client> client, Timeline& t, int chats) {
  for (int s = 0; s < static_cast<int>(t.sent.size()); ++s) {
    json::Object p;
    p.set("op", json::Value("renameChat"));
    p.set("chatId", json::Value(chat_id(s % chats)));
    p.set("title", json::Value("t" + std::to_string(s)));
    t.sent[s] = SteadyClock::now();
    auto r = co_await client->call("Mutate", json::Value(std::move(p)));
    t.answered[s] = SteadyClock::now();
    if (!r) std::fprintf(stderr, "mutate_bench: rename failed: %s\n", r.error().text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000;
  int chats = 1000;
  std::size_t threads = 2;
  bool shared_connection = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--renames=", 10) == 0) count = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--chats=", 8) == 0) chats = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = static_cast<std::size_t>(std::atoi(argv[i] + 10));
    if (std::strcmp(argv[i], "--shared-connection") == 0) shared_connection = true;
  }

  char pattern[] = "/tmp/mutate-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = threads}};
  engine::workspace::WorkspaceHostOptions options{.clock = tessarin::rt::system_clock()};
  options.device_id = std::string(device);
  options.device_name = "Bench";
  options.platform = "linux";
  options.registry_scope = "local";
  options.local_only = true;
  options.engine_version = std::string(tessarin::version);
  options.executor = runtime.executor();
  // The engine's store: the snapshot and the change log in docs.sqlite3.
  auto docs = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!docs) {
    std::fprintf(stderr, "mutate_bench: %s\n", docs.error().text().c_str());
    return 1;
  }
  auto host = engine::workspace::load_workspace_host(
      std::make_shared<engine::workspace::DocsSnapshotStore>(*docs, folder), std::move(options));
  if (!host) {
    std::fprintf(stderr, "mutate_bench: %s\n", host.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < chats; ++i) {
    doc::ChatConfig config;
    config.harness = proto::HarnessKind::Mock;
    if (!engine::workspace::create_chat(**host, {.chat_id = chat_id(i),
                                                 .device_id = std::string(device),
                                                 .config = config,
                                                 .cwd = "/work/project"}))
      return 1;
  }

  engine::dispatch::MethodTableBuilder table;
  engine::workspace::MutateServices services;
  services.registry = *host;
  if (!engine::workspace::register_workspace_methods(table, services)) return 1;
  engine::dispatch::DispatchServices dispatch{.clock = rt::system_clock()};
  dispatch.device_id = std::string(device);
  dispatch.methods = std::move(table).freeze();
  dispatch.registry = *host;
  auto service = engine::dispatch::RpcService::create(std::move(dispatch));

  auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
  if (!listener) return 1;
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener->port());
  auto server = rt::spawn(runtime.executor(), rpc::run_rpc_accept_loop(std::move(*listener),
                                                                       std::make_shared<const std::string>(token),
                                                                       service, rt::system_clock()));
  auto connected = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
  if (!connected || !*connected) return 1;
  auto client = **connected;
  auto watch_client = client;
  if (!shared_connection) {
    auto second = rt::block_on(runtime, rpc::connect(url, token, {.clock = rt::system_clock()}));
    if (!second || !*second) return 1;
    watch_client = **second;
  }

  Timeline t;
  t.sent.resize(static_cast<std::size_t>(count));
  t.seen.resize(static_cast<std::size_t>(count));
  t.answered.resize(static_cast<std::size_t>(count));
  std::atomic<bool> first{false};
  auto watcher = rt::spawn(runtime.executor(), watch(watch_client, t, first));
  while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = SteadyClock::now();
  (void)rt::block_on(runtime, renames(client, t, chats));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  (void)rt::block_on(runtime, watcher.join());

  std::vector<double> view_ms;
  for (int s = 0; s < count; ++s)
    if (t.seen[s] != SteadyClock::time_point{})
      view_ms.push_back(std::chrono::duration<double, std::milli>(t.seen[s] - t.sent[s]).count());
  std::vector<double> mutate_ms;
  for (int s = 0; s < count; ++s)
    mutate_ms.push_back(std::chrono::duration<double, std::milli>(t.answered[s] - t.sent[s]).count());

  client.reset();
  watch_client.reset();
  server.abort();
  (void)rt::block_on(runtime, server.join());
  host->reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf("{\"renames\":%d,\"chats\":%d,\"shared_connection\":%s,\"views_seen\":%zu,\"mutate_per_s\":%.0f,\"view_p50_ms\":%.2f,"
              "\"view_p99_ms\":%.2f,\"mutate_p50_ms\":%.2f,\"mutate_p99_ms\":%.2f}\n",
              count, chats, shared_connection ? "true" : "false", view_ms.size(), count / seconds, percentile(view_ms, 0.5), percentile(view_ms, 0.99),
              percentile(mutate_ms, 0.5), percentile(mutate_ms, 0.99));
  return 0;
}
