// The first message into a chat never opened, sent while another program
// holds the engine's document store (docs.sqlite3) and answered once the
// store is let go a moment before the call's wait ends: the chat's first
// document is made by that call, and an ok means the message, and the
// agent's reply after it, are there at the next start, whatever a kill cut.
// A refused one is shown nowhere. With the built-in cloud link configured
// (a token for its default address, which nothing answers here) and with
// none.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/store_file.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int chats = 3;

struct Case {
  const char* name;
  std::chrono::milliseconds let_go;  // after the calls were sent
  bool cloud_link = true;
};

class HeldStoreFirstMessage : public ::testing::TestWithParam<Case> {};

TEST_P(HeldStoreFirstMessage, AnAcknowledgedOneIsThereWithItsReplyAfterAKill) {
  apps::testing::EngineHome home;
  auto env = home.env();
  if (GetParam().cloud_link) env["TESSARIN_EDGE_TOKEN"] = "held-store-token";
  std::vector<std::string> replies(chats);
  {
    apps::testing::EngineProcess engine({}, env, home.dir.path());
    auto port = engine.wait_for_port();
    ASSERT_TRUE(port) << engine.out() << engine.err();
    auto first = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(first) << engine.out() << engine.err();
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::vector<std::unique_ptr<::tessarin::test::RpcClient>> clients;
    for (int n = 0; n < chats; ++n) {
      std::uint64_t id = 1;
      clients.push_back(::tessarin::test::connect_when_ready(
          *port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id));
      ASSERT_TRUE(clients.back());
      // Made and never opened: the first message makes its document.
      ASSERT_EQ(clients.back()->call(50, "Mutate",
                                     R"({"op":"createChat","chatId":"n)" + std::to_string(n) + R"(","deviceId":")" +
                                         device +
                                         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
                R"({"ok":true})");
    }
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    std::vector<std::thread> calls;
    {
      test::HeldStore held(file);
      ASSERT_EQ(held.error, "");
      const auto sent = Clock::now();
      for (int n = 0; n < chats; ++n)
        calls.emplace_back([&, n] {
          const auto chat = "n" + std::to_string(n);
          replies[n] = clients[n]->call(60, "QueueMessage",
                                        R"({"chatId":")" + chat + R"(","text":"first-into-)" + chat + R"("})", 300s);
        });
      // The hold is the thing done here: it ends this long after the
      // calls went out, inside their wait.
      std::this_thread::sleep_until(sent + GetParam().let_go);
    }
    for (auto& t : calls) t.join();
    // Each one answered ok is shown, with the agent's reply after it; then
    // the engine is killed at once.
    std::uint64_t id = 100;
    for (int n = 0; n < chats; ++n) {
      const auto chat = "n" + std::to_string(n);
      if (replies[n].find("\"id\"") == std::string::npos) continue;
      std::string there;
      EXPECT_TRUE(test::eventually([&] {
        there = apps::testing::queue_and_transcript(*first, id, chat);
        return there.find("first-into-" + chat) != std::string::npos &&
               there.find(R"("role":"assistant")") != std::string::npos;
      })) << chat << " never showed its message and reply: " << there << "\n" << engine.err();
    }
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
  }
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto c = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(c) << engine.out() << engine.err();
  std::uint64_t id = 10;
  for (int n = 0; n < chats; ++n) {
    const auto chat = "n" + std::to_string(n);
    const auto there = apps::testing::queue_and_transcript(*c, id, chat);
    if (replies[n].find("\"id\"") != std::string::npos) {
      EXPECT_NE(there.find("first-into-" + chat), std::string::npos)
          << "the acknowledged first message of " << chat << " is gone: " << there;
      EXPECT_NE(there.find(R"("role":"assistant")"), std::string::npos)
          << "the reply to the first message of " << chat << " is gone: " << there;
    } else {
      EXPECT_NE(replies[n].find("database is locked"), std::string::npos) << chat << ": " << replies[n];
      EXPECT_EQ(there.find("first-into-" + chat), std::string::npos)
          << "the refused first message of " << chat << " is there: " << there;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LetGo, HeldStoreFirstMessage,
                         ::testing::Values(Case{"JustPastTheBusyWait", 5300ms}, Case{"MidWay", 5600ms},
                                           Case{"JustBeforeTheCallsWaitEnds", 5950ms},
                                           Case{"JustPastTheBusyWaitWithNoCloudLink", 5300ms, false},
                                           Case{"MidWayWithNoCloudLink", 5600ms, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tessarin::engine::dochost::testing
