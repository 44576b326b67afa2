// Killing the engine program (SIGKILL) right after it acknowledged a
// message into a chat no window watches (the kind of chat an agent's side
// chat or an automation run talks in): after the restart the message runs
// by itself, while still nobody opens the chat, and runs once.
#include <signal.h>

#include <string>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

// Whether the session rows show a completed turn of the chat.
bool turn_completed(const json::Value& rows, const std::string& chat) {
  if (!rows.is_array()) return false;
  for (const auto& row : rows.as_array()) {
    const auto* id = row.find("chatId");
    const auto* turn = row.find("lastCompletedTurn");
    if (id && id->is_string() && id->as_string() == chat && turn && turn->is_string()) return true;
  }
  return false;
}

TEST(UnwatchedKill, AMessageAcknowledgedIntoAnUnwatchedChatRunsAfterAKill) {
  // Where the kill lands: the delivery holds the message's turn right
  // before its user message is written (the command taken, no run marker
  // yet), or the kill comes as soon as the answer is read.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "killed while the turn's start is held" : "killed right after the answer");
    apps::testing::EngineHome home;
    const std::string chat = "unwatched-1";
    const std::string text = "run me once";
    {
      auto env = home.env();
      if (held) env["TESSARIN_TEST_PAUSE_BEFORE_USER_MESSAGE_MS"] = "60000";
      apps::testing::EngineProcess engine({}, env, home.dir.path());
      auto c = apps::testing::connect_when_ready(engine, home);
      ASSERT_TRUE(c) << engine.out() << engine.err();
      const auto device = apps::testing::slurp(home.data / "device-id");
      ASSERT_EQ(c->call(10, "Mutate",
                        R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                            R"(","cwd":"~","config":{"harness":"mock","model":"mock-1","sandbox":"read-only"}})"),
                R"({"ok":true})");
      const auto answer = json::parse(c->call(11, "QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + "\"}"));
      ASSERT_TRUE(answer && answer->find("id")) << engine.out() << engine.err();
      if (held) std::this_thread::sleep_for(500ms);  // the delivery reaches the hold
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
    }

    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto c = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(c) << engine.out() << engine.err();
    // The session rows only: nothing here opens the chat.
    c->send(20, "WatchSessions", "null");
    const auto rows = c->item_where(20, [&](const json::Value& item) { return turn_completed(item, chat); }, 20s);
    ASSERT_TRUE(turn_completed(rows, chat)) << "the message did not run without a window\n" << engine.err();

    // It ran once, and its reply is complete.
    c->send(21, "WatchDocMessages", R"({"chatId":")" + chat + "\"}");
    const auto tail = c->next_item(21);
    const auto written = json::write(tail);
    std::size_t users = 0;
    for (std::size_t at = written.find(R"("role":"user")"); at != std::string::npos;
         at = written.find(R"("role":"user")", at + 1))
      ++users;
    EXPECT_EQ(users, 1U) << written;
    EXPECT_NE(written.find(R"("role":"assistant")"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
