// Calls that change a chat or the chat list while another program holds
// the engine's document store (docs.sqlite3) with a write transaction, as a
// backup or an SQLite browser holds it: each is answered within its wait
// whatever its chat's state (never opened among them), a refused one is
// shown nowhere once the store is back, and at the next start every call
// answered ok is there and nothing refused is.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/store_file.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/local_updates.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The most a call waits for a held store: one busy wait and the second a
// kept change waits.
constexpr auto call_wait = std::chrono::milliseconds(sync::DocsStore::busy_timeout_ms) + sync::kept_change_wait;
// What a test allows a call: twice its wait, slack for a loaded machine and
// not a measure of speed. The wait runs on real time in the engine and what
// follows it is a few statements; a call that waited behind the store's busy
// waits one after another took 16 s and more.
constexpr auto answer_bound = 2 * call_wait;
// A change of the chat list is answered by its own deadline, on a timer of
// its own, whatever else waits for the store: what follows the wait is a
// take-back of rows in memory and the reply. Half a second is slack for a
// loaded machine; an answer that waited for another call's save came 14 s
// and more after its start.
constexpr auto list_change_bound = call_wait + std::chrono::milliseconds(500);

std::string create_params(const std::string& chat, const std::string& device) {
  return R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})";
}
std::string rename_params(const std::string& chat, const std::string& title) {
  return R"({"op":"renameChat","chatId":")" + chat + R"(","title":")" + title + R"("})";
}
std::string message_params(const std::string& chat, const std::string& text) {
  return R"({"chatId":")" + chat + R"(","text":")" + text + R"("})";
}
bool ok_reply(std::string_view method, const std::string& reply) {
  return method == "QueueMessage" ? reply.find("\"id\"") != std::string::npos : reply == R"({"ok":true})";
}

// What the engine shows of the chats now: the chat list and, for each chat
// asked for, its queue and transcript.
std::string shown(::tessarin::test::RpcClient& c, std::uint64_t& id, const std::vector<std::string>& chats) {
  const auto list = id++;
  c.send(list, "WatchChats", "null");
  auto out = json::write(c.next_item(list));
  c.cancel(list);
  for (const auto& chat : chats) out += apps::testing::queue_and_transcript(c, id, chat);
  return out;
}

// One call during the hold, and what it answered.
struct Answered {
  std::string method;
  std::string chat;  // the chat it changes (or makes)
  std::string mark;  // its unique text: a title, a message, the chat's id
  std::string reply;
  Clock::duration took{};
  Clock::time_point answered_at{};
};

// A started engine in its own home, a client of it and the store's file.
struct Engine {
  apps::testing::EngineHome& home;
  std::optional<apps::testing::EngineProcess> process;
  std::unique_ptr<::tessarin::test::RpcClient> client;
  std::string device;
  std::uint64_t id = 10;

  explicit Engine(apps::testing::EngineHome& h) : home(h) {
    process.emplace(std::vector<std::string>{}, home.env(), home.dir.path());
    try {
      client = apps::testing::connect_when_ready(*process, home);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no connection: " << e.what() << "\n" << logs();
    }
    if (client) device = apps::testing::slurp(home.data / "device-id");
  }
  std::string logs() const { return process->out() + process->err(); }
  // A clean stop: it writes whatever the engine still holds, so a refused
  // change kept in memory would be stored by it.
  void stop() {
    client->send(id++, "StopEngine", "null");
    // A guard against a stop that never ends, not a measure of its speed.
    EXPECT_TRUE(process->wait_for(120s)) << "the engine did not stop\n" << logs();
    client.reset();
  }
};

// Each answered ok is there and each refused is not, in `seen`.
void expect_kept_exactly(const std::vector<Answered>& calls, const std::string& seen, std::string_view when) {
  for (const auto& call : calls) {
    if (ok_reply(call.method, call.reply))
      EXPECT_NE(seen.find(call.mark), std::string::npos) << when << ": an acknowledged " << call.method << " is gone: "
                                                         << call.mark << "\n" << seen;
    else
      EXPECT_EQ(seen.find(call.mark), std::string::npos) << when << ": a refused " << call.method << " is there: "
                                                         << call.mark << " (" << call.reply << ")\n" << seen;
  }
}

// The chats whose queue and transcript to look at: those messages were
// sent into (a look at a chat opens it).
std::vector<std::string> chats_of(const std::vector<Answered>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.method == "QueueMessage" && std::ranges::find(out, call.chat) == out.end()) out.push_back(call.chat);
  return out;
}

// Each call timed: answered within the bound, and refused (the store is
// held all along, so nothing can be stored and nothing answered ok).
void expect_refused_in_time(const Answered& call) {
  EXPECT_LT(call.took, answer_bound) << call.method << " of " << call.chat << " was answered after "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(call.took).count()
                                     << " ms: " << call.reply;
  EXPECT_NE(call.reply.find("database is locked"), std::string::npos) << call.method << ": " << call.reply;
}

Answered timed_call(::tessarin::test::RpcClient& c, std::uint64_t id, Answered call, const std::string& params) {
  const auto started = Clock::now();
  call.reply = c.call(id, call.method == "QueueMessage" ? "QueueMessage" : "Mutate", params, 300s);
  call.answered_at = Clock::now();
  call.took = call.answered_at - started;
  return call;
}

// ---- one kind of call into chats never opened, with another client's
// messages beside it ----

struct Case {
  const char* name;
  const char* method;
};

class HeldStoreCalls : public ::testing::TestWithParam<Case> {};

TEST_P(HeldStoreCalls, EachIsRefusedWithinItsWaitAndLeavesNothing) {
  const Case& kind = GetParam();
  constexpr int rounds = 3;
  apps::testing::EngineHome home;
  std::vector<Answered> calls;
  std::vector<Answered> beside;
  {
    Engine engine(home);
    ASSERT_TRUE(engine.client) << engine.logs();
    auto& c = *engine.client;
    auto port = engine.process->wait_for_port();
    ASSERT_TRUE(port);
    std::uint64_t other_id = 1;
    auto other = ::tessarin::test::connect_when_ready(
        *port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, other_id);
    ASSERT_TRUE(other);
    // Made just before the hold and never messaged nor opened since: the
    // case's chats, and those the other client sends messages into (a
    // window's other tab), whose opens wait on the store beside the call.
    for (const auto* prefix : {"made-", "beside-"})
      for (int n = 0; n < rounds; ++n)
        ASSERT_EQ(c.call(engine.id++, "Mutate", create_params(prefix + std::to_string(n), engine.device)),
                  R"({"ok":true})");
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    {
      test::HeldStore held(file);
      ASSERT_EQ(held.error, "");
      std::atomic<bool> calling{true};
      std::thread messages([&] {
        for (int n = 0; calling.load() && !other->failed(); ++n) {
          const auto chat = "beside-" + std::to_string(n % rounds);
          const auto text = "beside-message-" + std::to_string(n);
          beside.push_back(
              timed_call(*other, other_id++, {"QueueMessage", chat, text, "", {}, {}}, message_params(chat, text)));
        }
      });
      for (int n = 0; n < rounds; ++n) {
        const auto chat = "made-" + std::to_string(n);
        const auto mark = "refused-" + std::string(kind.method) + "-" + std::to_string(n);
        if (kind.method == std::string_view("QueueMessage"))
          calls.push_back(timed_call(c, engine.id++, {kind.method, chat, mark, "", {}, {}}, message_params(chat, mark)));
        else if (kind.method == std::string_view("renameChat"))
          calls.push_back(timed_call(c, engine.id++, {kind.method, chat, mark, "", {}, {}}, rename_params(chat, mark)));
        else
          calls.push_back(timed_call(c, engine.id++, {kind.method, mark, '"' + mark + '"', "", {}, {}},
                                     create_params(mark, engine.device)));
        expect_refused_in_time(calls.back());
      }
      calling = false;
      messages.join();
      for (const auto& call : beside) expect_refused_in_time(call);
    }
    // What the engine shows once the store is back holds nothing refused.
    expect_kept_exactly(calls, shown(c, engine.id, chats_of(calls)), "once let go");
    expect_kept_exactly(beside, shown(c, engine.id, chats_of(beside)), "once let go");
    engine.stop();
  }
  Engine again(home);
  ASSERT_TRUE(again.client) << again.logs();
  expect_kept_exactly(calls, shown(*again.client, again.id, chats_of(calls)), "after a start");
  expect_kept_exactly(beside, shown(*again.client, again.id, chats_of(beside)), "after a start");
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldStoreCalls,
                         ::testing::Values(Case{"FirstMessageIntoAJustMadeChat", "QueueMessage"},
                                           Case{"RenameChat", "renameChat"}, Case{"CreateChat", "createChat"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- six clients during a long hold ----

constexpr int clients = 6;
// Long enough that a call waiting for the store to come back, rather than
// for its own wait, shows plainly.
constexpr auto long_hold = 30s;

// One client's calls until `holding` ends: a chat made, renamed, and a
// message queued into it, again and again, each timed.
void call_while_held(::tessarin::test::RpcClient& c, const std::string& device, int client,
                     const std::atomic<bool>& holding, std::vector<Answered>& out, std::atomic<int>& taken) {
  std::uint64_t id = 100;
  for (int n = 0; holding.load() && !c.failed(); ++n) {
    const auto chat = "held-c" + std::to_string(client) + "-" + std::to_string(n);
    // The chat the client made before the hold: never opened before the
    // first message, open after it.
    const auto earlier = "before-c" + std::to_string(client);
    const auto text = chat + "-message";
    const std::vector<std::pair<Answered, std::string>> steps{
        {{"createChat", chat, '"' + chat + '"', "", {}, {}}, create_params(chat, device)},
        {{"renameChat", chat, chat + "-title", "", {}, {}}, rename_params(chat, chat + "-title")},
        {{"QueueMessage", earlier, text, "", {}, {}}, message_params(earlier, text)},
    };
    for (const auto& [call, params] : steps) {
      if (!holding.load()) break;
      out.push_back(timed_call(c, id++, call, params));
      taken.fetch_add(1);
    }
  }
}

TEST(HeldStoreClients, SixClientsDuringALongHoldAreEachAnsweredWithinItsWait) {
  apps::testing::EngineHome home;
  std::vector<std::vector<Answered>> answered(clients);
  std::vector<std::atomic<int>> taken(clients);
  {
    Engine engine(home);
    ASSERT_TRUE(engine.client) << engine.logs();
    auto port = engine.process->wait_for_port();
    ASSERT_TRUE(port);
    std::vector<std::unique_ptr<::tessarin::test::RpcClient>> connections;
    for (int k = 0; k < clients; ++k) {
      std::uint64_t id = 1;
      connections.push_back(::tessarin::test::connect_when_ready(
          *port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id));
      ASSERT_TRUE(connections.back());
      ASSERT_EQ(connections.back()->call(50, "Mutate", create_params("before-c" + std::to_string(k), engine.device)),
                R"({"ok":true})");
    }
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    std::atomic<bool> holding{true};
    std::vector<std::thread> load;
    std::optional<test::HeldStore> held(std::in_place, file);
    ASSERT_EQ(held->error, "");
    for (int k = 0; k < clients; ++k)
      load.emplace_back([&, k] { call_while_held(*connections[k], engine.device, k, holding, answered[k], taken[k]); });
    std::this_thread::sleep_for(long_hold);
    // The hold lasts, however slowly the clients came to it, until each has
    // had every kind of call answered while it held.
    EXPECT_TRUE(::tessarin::test::eventually(
        [&] {
          for (const auto& t : taken)
            if (t.load() < 3) return false;
          return true;
        },
        120s));
    holding = false;
    held.reset();
    const auto let_go = Clock::now();
    for (auto& t : load) t.join();
    for (const auto& calls : answered) {
      ASSERT_FALSE(calls.empty());
      for (const auto& call : calls) {
        EXPECT_LT(call.took, call.method == "QueueMessage" ? answer_bound : list_change_bound)
            << call.method << " of " << call.chat << " was answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(call.took).count() << " ms: " << call.reply;
        if (call.answered_at < let_go) {
          EXPECT_FALSE(ok_reply(call.method, call.reply))
              << call.method << " of " << call.chat << " was answered ok while the store was held";
        }
      }
    }
    engine.stop();
  }
  Engine again(home);
  ASSERT_TRUE(again.client) << again.logs();
  for (const auto& calls : answered)
    expect_kept_exactly(calls, shown(*again.client, again.id, chats_of(calls)), "after a start");
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
