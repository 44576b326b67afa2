// The whole-list watches over the real RPC server, with callers changing the
// lists one change after another while the watchers' connections read
// nothing: every change is answered as soon as it is stored, whatever the
// watchers do and without the clock moving, and a watcher that then catches
// up gets the newest list, not each one in between; a connection that is
// not read carries the lists it held when it filled, then the newest.
#include <atomic>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/workspace/workspace_methods.hpp"
#include "rpc/server.hpp"
#include "support.hpp"
#include "support/rpc_client.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

const std::string token(64, 'w');
constexpr int callers = 2;
constexpr int watchers = 2;
constexpr int changes_each = 40;

// One list watch: its method, the change caller `k` makes the `n`th time,
// and whether an item shows every caller's last change.
struct ListCase {
  std::string name;
  std::string method;
  // Through `rpc` (the caller's own connection) or straight into the host;
  // the answer as text, or "ok" where the change has none.
  std::function<std::string(test::RpcClient& rpc, WorkspaceHost& host, int k, int n, std::uint64_t id)> change;
  std::function<bool(const json::Value& item)> newest;
};

// The row of `list` whose `key` is `id`; null when none.
const json::Value* row(const json::Value& list, std::string_view key, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& r : list.as_array()) {
    const auto* v = r.find(key);
    if (v && v->is_string() && v->as_string() == id) return &r;
  }
  return nullptr;
}

// Whether the row of each caller `k` (keyed prefix + k) has `field` written
// as `last(k)`.
bool every_row_says(const json::Value& list, std::string_view key, std::string_view field, const char* prefix,
                    const std::function<std::string(int)>& last) {
  for (int k = 0; k < callers; ++k) {
    const auto* r = row(list, key, prefix + std::to_string(k));
    const auto* v = r ? r->find(field) : nullptr;
    if (!v || json::write(*v) != last(k)) return false;
  }
  return true;
}

std::string title(int k, int n) { return "k" + std::to_string(k) + "-" + std::to_string(n); }
std::string last_title(int k) { return '"' + title(k, changes_each - 1) + '"'; }

// Caller `k` renames the row "<prefix>k" through Mutate: `op` with the row
// in `id_key` and the name in `field`, the list showing it under `field`.
ListCase renames(std::string name, std::string method, std::string op, std::string id_key, std::string field,
                 const char* prefix) {
  return {std::move(name), std::move(method),
          [=](test::RpcClient& rpc, WorkspaceHost&, int k, int n, std::uint64_t id) {
            return rpc.call(id, "Mutate",
                            R"({"op":")" + op + R"(",")" + id_key + R"(":")" + prefix + std::to_string(k) + R"(",")" +
                                field + R"(":")" + title(k, n) + R"("})");
          },
          [=](const json::Value& item) { return every_row_says(item, "id", field, prefix, last_title); }};
}

const std::vector<ListCase>& cases() {
  static const std::vector<ListCase> all{
      renames("Chats", "WatchChats", "renameChat", "chatId", "title", "c"),
      renames("Spaces", "WatchSpaces", "renameSpace", "spaceId", "name", "s"),
      // Another device's sessions, as its room writes them: no answer.
      {"Sessions", "WatchSessions",
       [](test::RpcClient&, WorkspaceHost& host, int k, int n, std::uint64_t) {
         registry::Session s;
         s.chat_id = "c" + std::to_string(k);
         s.device_id = "dev-b";
         s.status = registry::ChatActivity::Working;
         s.running_subagents = static_cast<std::uint32_t>(n + 1);
         put_session(host, s);
         return std::string(R"({"ok":true})");
       },
       [](const json::Value& item) {
         return every_row_says(item, "chatId", "runningSubagents", "c",
                               [](int) { return std::to_string(changes_each); });
       }},
  };
  return all;
}

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.method; }

// The host with `chats` chats (c0, c1, …) and a space per caller, served
// over the real RPC server; the host's clock is simulated.
struct ServedHost {
  TempDir dir;
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<WorkspaceHost> host;
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;

  void serve(int chats) {
    auto docs = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    ASSERT_TRUE(docs) << docs.error().text();
    auto loaded =
        load_workspace_host(std::make_shared<DocsSnapshotStore>(*docs, dir.path()), host_options(&clock, runtime.executor()));
    ASSERT_TRUE(loaded) << loaded.error().message();
    host = *loaded;
    for (int i = 0; i < chats; ++i) {
      doc::ChatConfig config;
      config.harness = proto::HarnessKind::Mock;
      ASSERT_TRUE(create_chat(*host, {.chat_id = "c" + std::to_string(i),
                                      .device_id = std::string(test_device),
                                      .config = config,
                                      .cwd = "/work/project"}));
    }
    for (int k = 0; k < callers; ++k) {
      MutateServices direct;
      direct.registry = host;
      ASSERT_EQ(mutate(direct, R"({"op":"createSpace","spaceId":"s)" + std::to_string(k) + R"(","deviceId":")" +
                                   std::string(test_device) + R"(","path":"/p)" + std::to_string(k) + R"("})"),
                R"({"ok":true})");
    }

    dispatch::MethodTableBuilder table;
    MutateServices services;
    services.registry = host;
    ASSERT_TRUE(register_workspace_methods(table, services));
    dispatch::DispatchServices dispatch{.clock = clock};
    dispatch.device_id = std::string(test_device);
    dispatch.methods = std::move(table).freeze();
    dispatch.registry = host;
    auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->port();
    server = rt::spawn(runtime.executor(),
                       rpc::run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(token),
                                                dispatch::RpcService::create(std::move(dispatch)), clock));
  }
  ~ServedHost() {
    if (server) {
      server.abort();
      (void)rt::block_on(runtime, server.join());
    }
    host.reset();
  }
};

struct ListWatchers : ServedHost, ::testing::TestWithParam<ListCase> {
  void SetUp() override { serve(callers); }
};

TEST_P(ListWatchers, ChangesAreAnsweredAtOnceAndAWatcherThatReadsNothingMeanwhileGetsTheNewestList) {
  const auto& c = GetParam();
  std::vector<std::unique_ptr<test::RpcClient>> watching;
  for (int w = 0; w < watchers; ++w) {
    watching.push_back(std::make_unique<test::RpcClient>(port, token));
    watching.back()->on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
    watching.back()->send(1, c.method, "{}");
    ASSERT_FALSE(watching.back()->next_item(1).is_null());
  }

  // The callers change the lists one change after another, side by side;
  // the simulated clock stands still, so no answer can wait for a spacing.
  std::atomic<int> answered{0};
  std::vector<std::string> refusals(callers);
  std::vector<std::thread> threads;
  for (int k = 0; k < callers; ++k) {
    threads.emplace_back([&, k] {
      test::RpcClient rpc(port, token);
      rpc.on_failure = [&refusals, k](const std::string& what) { refusals[k] = what; };
      for (int n = 0; n < changes_each; ++n) {
        const auto answer = c.change(rpc, *host, k, n, static_cast<std::uint64_t>(n + 1));
        if (answer != R"({"ok":true})") {
          refusals[k] = "change " + std::to_string(n) + ": " + answer;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& refusal : refusals) EXPECT_EQ(refusal, "");
  ASSERT_EQ(answered, callers * changes_each);

  // Each watcher catches up: the clock moves one spacing at a time until
  // an item shows every caller's last change; the lists superseded while
  // it read nothing are not sent.
  for (auto& w : watching) {
    int items = 0;
    bool newest = false;
    for (int step = 0; step < 1000 && !newest; ++step) {
      clock.advance(list_item_spacing);
      auto got = w->item_within(std::chrono::milliseconds(20));
      if (!got) continue;
      ++items;
      newest = c.newest(got->second);
    }
    ASSERT_TRUE(newest) << "no item showed the last changes";
    EXPECT_LE(items, 2) << "lists superseded before they were sent were sent";
  }
}

INSTANTIATE_TEST_SUITE_P(WholeLists, ListWatchers, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// 1,000 chats, so that a list is far larger than what a connection holds
// unread; the watcher's socket takes about 64 KiB before it is read.
struct SlowWatcher : ServedHost, ::testing::Test {
  void SetUp() override { serve(1000); }
};

// The clock moves a spacing after each rename, so the stream may send each
// list; the watcher reads none of them until the last rename is answered.
// Its connection carries the lists it held when it filled and the newest,
// in order; the lists superseded while it was full are never sent.
TEST_F(SlowWatcher, AWatcherWhoseConnectionIsNotReadGetsTheNewestListNotEveryOne) {
  test::RpcClient watcher(port, token);
  watcher.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  watcher.set_receive_buffer(64 * 1024);
  watcher.send(1, "WatchChats", "{}");
  ASSERT_FALSE(watcher.next_item(1).is_null());

  constexpr int renames = 60;
  test::RpcClient caller(port, token);
  caller.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  for (int n = 0; n < renames; ++n) {
    ASSERT_EQ(caller.call(static_cast<std::uint64_t>(n + 1), "Mutate",
                          R"({"op":"renameChat","chatId":"c0","title":"t)" + std::to_string(n) + R"("})"),
              R"({"ok":true})");
    clock.advance(list_item_spacing);
  }

  std::vector<int> shown;
  while (shown.empty() || shown.back() != renames - 1) {
    const auto item = watcher.next_item(1);
    ASSERT_FALSE(item.is_null());
    const auto* c0 = row(item, "id", "c0");
    ASSERT_NE(c0, nullptr);
    const auto* t = c0->find("title");
    ASSERT_TRUE(t && t->is_string());
    shown.push_back(std::stoi(t->as_string().substr(1)));
    ASSERT_LE(shown.size(), static_cast<std::size_t>(renames)) << "past the last rename";
    if (shown.size() > 1) {
      ASSERT_LT(shown[shown.size() - 2], shown.back()) << "out of order";
    }
  }
  // The one being written when the socket filled, the one taken then, and
  // the newest; a list more at most, where the buffers took one whole.
  EXPECT_LE(shown.size(), 4u) << "superseded lists were queued for the watcher";
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
