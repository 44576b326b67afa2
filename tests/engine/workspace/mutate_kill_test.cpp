// Killing the engine program (SIGKILL) the moment its Mutate calls are
// answered: whatever was answered ok stands in the registry of the next
// start on the same data folder, for single calls and for a burst of calls
// sent without waiting for each answer.
#include <signal.h>

#include <map>
#include <set>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

using namespace std::chrono_literals;

using apps::testing::member;

// The chats of a fresh start, by id: title and config as JSON text.
struct Seen {
  std::string title;
  std::string config;
};

std::map<std::string, Seen> chats_after_restart(apps::testing::EngineHome& home) {
  std::map<std::string, Seen> out;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  EXPECT_TRUE(connection) << engine.out() << engine.err();
  if (!connection) return out;
  connection->send(1, "WatchChats", "null");
  auto rows = connection->next_item(1);
  EXPECT_TRUE(rows.is_array());
  if (rows.is_array())
    for (const auto& row : rows.as_array())
      out[json::write(*row.find("id"))] = Seen{member(row, "title"), member(row, "config")};
  return out;
}

void kill_now(apps::testing::EngineProcess& engine) {
  ::kill(engine.pid(), SIGKILL);
  engine.wait();
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(MutateKill, AnsweredChangesSurviveAKillRightAfterTheAnswer) {
  apps::testing::EngineHome home;
  const std::string read_only = R"({"harness":"mock","model":"slow","sandbox":"read-only"})";
  std::set<std::string> created;

  // One call at a time: each answer is awaited, the kill follows the last.
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::uint64_t id = 10;
    for (int i = 0; i < 3; ++i) {
      const std::string chat = "single-" + std::to_string(i);
      ASSERT_EQ(c.call(id++, "Mutate",
                       R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":"~"})"),
                R"({"ok":true})");
      ASSERT_EQ(c.call(id++, "Mutate", R"({"op":"setChatConfig","chatId":")" + chat + R"(","config":)" + read_only + "}"),
                R"({"ok":true})");
      created.insert(quoted(chat));
    }
    kill_now(engine);
  }
  auto seen = chats_after_restart(home);
  for (const auto& chat : created) {
    ASSERT_TRUE(seen.contains(chat)) << chat << " vanished";
    EXPECT_NE(seen[chat].config.find(R"("sandbox":"read-only")"), std::string::npos) << chat << seen[chat].config;
  }

  // A burst: every call is sent before any answer is read; each answered
  // one holds after the kill.
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::map<std::uint64_t, std::string> asked;  // call id -> chat
    std::uint64_t id = 100;
    for (int i = 0; i < 20; ++i) {
      const std::string chat = "burst-" + std::to_string(i);
      c.send(id, "Mutate",
             R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":"~"})");
      asked[id++] = chat;
    }
    for (const auto& chat : created) {
      c.send(id, "Mutate", R"({"op":"renameChat","chatId":)" + chat + R"(,"title":"renamed"})");
      asked[id++] = "rename " + chat;
    }
    std::size_t answered = 0;
    while (answered < asked.size()) {
      auto frame = c.read();
      ASSERT_TRUE(frame) << "an answer is missing";
      const auto* frame_id = frame->find("id");
      if (!frame_id || !asked.contains(frame_id->as_uint())) continue;
      ASSERT_TRUE(frame->find("ok")) << json::write(*frame);
      ++answered;
    }
    kill_now(engine);
    for (const auto& [call, what] : asked)
      if (what.starts_with("burst-")) created.insert(quoted(what));
  }
  seen = chats_after_restart(home);
  for (const auto& chat : created) {
    ASSERT_TRUE(seen.contains(chat)) << chat << " vanished";
    if (chat.starts_with("\"single-")) EXPECT_EQ(seen[chat].title, R"("renamed")") << chat;
  }
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
