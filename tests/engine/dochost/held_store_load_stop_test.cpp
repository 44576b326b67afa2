// The engine program stopped under load while another program holds its
// document store (docs.sqlite3) past the store's busy wait: six clients
// stream createChat and QueueMessage calls, the store is taken, StopEngine
// is asked for, and the store is let go once the stop met it held. The
// engine then ends by itself, and whatever it answered ok is there at the
// next start, also when it is killed at some moment of the stop instead.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "engine/graph/service_decl.hpp"
#include "engine/startup/shutdown.hpp"
#include "support/eventually.hpp"
#include "support/store_file.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

constexpr int clients = 6;
// A bound on what one client sends, so that the check after the start stays
// small whatever the stop does.
constexpr int chats_per_client = 150;

// What the engine answered ok: chats by id, and the texts of the messages
// queued into each.
struct Acked {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> chats;

  void chat(const std::string& id) {
    std::lock_guard lock(mu);
    chats[id];
    changed.notify_all();
  }
  void message(const std::string& chat, std::string text) {
    std::lock_guard lock(mu);
    chats[chat].push_back(std::move(text));
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 180s, [&] { return pred(*this); });
  }
};

// One client's stream of calls on a connection of its own: a chat made, two
// messages queued into it, again, until the connection ends.
void stream_calls(std::uint16_t port, const std::filesystem::path& data, const std::string& device, int client,
                  Acked& acked) {
  std::uint64_t id = 1;
  auto c = ::tessarin::test::connect_when_ready(port, data, [](const std::string&) {}, id);
  for (int n = 0; n < chats_per_client && !c->failed(); ++n) {
    const auto chat = "ld-c" + std::to_string(client) + "-" + std::to_string(n);
    // Generous: a call waits on the held store, and once behind others.
    const auto made = c->call(id++, "Mutate",
                              R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                  R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})",
                              300s);
    // Refused (the store held) or unanswered (the engine gone).
    if (made != R"({"ok":true})") continue;
    acked.chat(chat);
    for (int m = 0; m < 2 && !c->failed(); ++m) {
      const auto text = chat + "-message-" + std::to_string(m);
      const auto queued = c->call(id++, "QueueMessage",
                                  R"({"chatId":")" + chat + R"(","text":")" + text + R"("})", 300s);
      if (queued.find("\"id\"") != std::string::npos) acked.message(chat, text);
    }
  }
}

// Every acknowledged chat listed and every acknowledged message queued or in
// its chat's transcript, at a start on the same data folder.
void expect_all_there(apps::testing::EngineHome& home, Acked& acked) {
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  std::uint64_t id = 2;
  c.send(id, "WatchChats", "null");
  const auto listed = json::write(c.next_item(id++));
  std::lock_guard lock(acked.mu);
  for (const auto& [chat, messages] : acked.chats) {
    EXPECT_NE(listed.find('"' + chat + '"'), std::string::npos) << "an acknowledged chat is gone: " << chat;
    if (messages.empty()) continue;
    std::string there;
    const auto all_there = [&] {
      there = apps::testing::queue_and_transcript(c, id, chat);
      for (const auto& text : messages)
        if (there.find(text) == std::string::npos) return false;
      return true;
    };
    // A delivery a kill cut goes on at the start: from the queue to the
    // transcript.
    EXPECT_TRUE(test::eventually(all_there)) << "an acknowledged message of " << chat << " is gone: " << there;
  }
}

// An engine still running when the test ends is killed first, which ends
// every client's stream, and the clients' threads are joined.
struct Joined {
  apps::testing::EngineProcess& engine;
  std::vector<std::thread>& threads;
  ~Joined() {
    if (!engine.wait_for(0ms)) ::kill(engine.pid(), SIGKILL);
    for (auto& t : threads) t.join();
  }
};

enum class End : std::uint8_t { ByItself, KilledWhileHeld, KilledOnceLetGo };

class HeldStoreLoadStop : public ::testing::TestWithParam<End> {};

TEST_P(HeldStoreLoadStop, TheStopEndsOnceTheStoreIsLetGoAndNothingAnsweredIsLost) {
  apps::testing::EngineHome home;
  Acked acked;
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto port = engine.wait_for_port();
    ASSERT_TRUE(port) << engine.out() << engine.err();
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    const auto device = apps::testing::slurp(home.data / "device-id");
    auto token = ::tessarin::test::engine_file_text(home.data / "ipc-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // The stop's connection, kept open until the engine ends.
    std::unique_ptr<::tessarin::test::RpcClient> stopping;
    std::vector<std::thread> load;
    for (int k = 0; k < clients; ++k)
      load.emplace_back([&, k] { stream_calls(*port, home.data, device, k, acked); });
    Joined joined{engine, load};

    // Under load: the store is taken and the stop asked for.
    ASSERT_TRUE(acked.wait([](const Acked& a) { return a.chats.size() >= 10 * clients; }));
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    std::optional<test::HeldStore> held(std::in_place, file);
    ASSERT_EQ(held->error, "");
    // Asked for on a connection of its own, made while the store is held,
    // as a window started now would ask; its upgrade waits on the engine's
    // tasks as much as any call.
    load.emplace_back([&] {
      try {
        auto client = std::make_unique<::tessarin::test::RpcClient>(*port, token);
        client->send(1, "StopEngine", "null");
        stopping = std::move(client);
      } catch (const std::exception&) {
        // The engine went: the wait below tells.
      }
    });
    // The stop meets the held store within its bound: a step is cut while
    // it waits on the store (past the busy wait), or the engine is gone.
    // Four times the whole stop's limit is slack for a loaded machine, not a
    // measure of speed: a stop held up behind calls that wait on the store
    // with a chat locked took minutes.
    ASSERT_TRUE(test::eventually(
        [&] { return engine.wait_for(0ms) || engine.out().find("held by another program") != std::string::npos; },
        4 * whole_stop_limit))
        << "the stop did not meet the held store within its bound\n"
        << engine.out() << engine.err();
    if (GetParam() == End::KilledWhileHeld) {
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
      held.reset();
    } else {
      held.reset();
      if (GetParam() == End::KilledOnceLetGo) {
        ::kill(engine.pid(), SIGKILL);
        engine.wait();
      }
      // A guard against a stop that never ends, not a measure of its speed.
      const auto status = engine.wait_for(120s);
      ASSERT_TRUE(status) << "the engine did not end once the store was let go\n" << engine.out() << engine.err();
      if (GetParam() == End::ByItself) {
        EXPECT_EQ(*status, 0) << engine.err();
      }
    }
  }
  expect_all_there(home, acked);
}

// The store stays held through the whole stop: the stop ends by itself as
// soon as a stop whose one step meets the held store is cut (its step's
// limit), and everything answered ok is there at the next start.
TEST(HeldStoreLoadStop, AStopOnAStoreHeldAllAlongEndsWithinItsStepsLimit) {
  apps::testing::EngineHome home;
  Acked acked;
  std::chrono::steady_clock::duration took{};
  std::string log;
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto port = engine.wait_for_port();
    ASSERT_TRUE(port) << engine.out() << engine.err();
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::vector<std::thread> load;
    for (int k = 0; k < clients; ++k)
      load.emplace_back([&, k] { stream_calls(*port, home.data, device, k, acked); });
    Joined joined{engine, load};
    ASSERT_TRUE(acked.wait([](const Acked& a) { return a.chats.size() >= 10 * clients; }));
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    test::HeldStore held(file);
    ASSERT_EQ(held.error, "");
    // Asked for on the connection made before the hold: the time runs from
    // the request.
    const auto asked = std::chrono::steady_clock::now();
    connection->send(1000, "StopEngine", "null");
    // A guard against a stop that never ends, not the measure.
    const auto status = engine.wait_for(120s);
    took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "the engine did not stop while the store was held\n" << engine.out() << engine.err();
    log = engine.out() + engine.err();
  }
  // The step that meets the store is cut at its limit and the steps after
  // it meet a store told to stop waiting; a second allowed for the exit.
  EXPECT_LT(took, graph::default_stop_limit + 1s)
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
      << log;
  EXPECT_NE(log.find("held by another program"), std::string::npos) << log;
  expect_all_there(home, acked);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldStoreLoadStop,
                         ::testing::Values(End::ByItself, End::KilledWhileHeld, End::KilledOnceLetGo),
                         [](const auto& end) {
                           switch (end.param) {
                             case End::ByItself: return std::string("ByItself");
                             case End::KilledWhileHeld: return std::string("KilledWhileHeld");
                             case End::KilledOnceLetGo: return std::string("KilledOnceLetGo");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace tessarin::engine::dochost::testing
