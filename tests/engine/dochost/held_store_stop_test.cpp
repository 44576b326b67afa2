// The engine program stopped while another program holds its document
// store (docs.sqlite3) with a write transaction, as a backup or an SQLite
// browser does: the stop ends, the step that waits on the store is cut and
// the log says the store was held, and everything answered before the
// stop is there at the next start.
#include <string>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/store_file.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

TEST(HeldStoreStop, TheStopEndsAndSaysTheStoreWasHeldAndNothingAnsweredIsLost) {
  apps::testing::EngineHome home;
  std::string message_id;
  std::string log;
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::uint64_t id = 10;
    ASSERT_EQ(c.call(id++, "Mutate",
                     R"({"op":"createChat","chatId":"chat-h","deviceId":")" + device +
                         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    ASSERT_EQ(c.call(id++, "Mutate", R"({"op":"renameChat","chatId":"chat-h","title":"answered-title"})"),
              R"({"ok":true})");
    const auto queued = c.call(id++, "QueueMessage", R"({"chatId":"chat-h","text":"answered-message"})");
    ASSERT_NE(queued.find("\"id\""), std::string::npos) << queued;
    // Delivered to the chat's turn before the store is held: a delivery
    // that the held store cuts halfway is another matter than the stop's.
    ASSERT_TRUE(test::eventually([&] {
      const auto stream = id++;
      c.send(stream, "WatchDocMessages", R"({"chatId":"chat-h"})");
      const auto first = json::write(c.next_item(stream));
      c.cancel(stream);
      return first.find("answered-message") != std::string::npos;
    })) << "the message never reached the transcript";

    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    test::HeldStore held(file);
    ASSERT_EQ(held.error, "");
    c.send(id++, "StopEngine", "null");
    // A guard against a stop that never ends, not a measure of its speed.
    const auto status = engine.wait_for(180s);
    ASSERT_TRUE(status) << "the engine did not stop while the store was held";
    EXPECT_EQ(*status, 0) << engine.err();
    log = engine.out() + engine.err();
  }
  EXPECT_NE(log.find("a service did not stop in time; the shutdown goes on"), std::string::npos) << log;
  EXPECT_NE(log.find("held by another program"), std::string::npos) << log;

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  c.send(1, "WatchChats", "null");
  const auto chats = json::write(c.next_item(1));
  EXPECT_NE(chats.find(R"("answered-title")"), std::string::npos) << chats;
  c.send(2, "WatchQueue", R"({"chatId":"chat-h"})");
  c.send(3, "WatchDocMessages", R"({"chatId":"chat-h"})");
  const auto held = json::write(c.next_item(2)) + json::write(c.next_item(3));
  EXPECT_NE(held.find("answered-message"), std::string::npos) << held;
}

// The store held the moment the message is answered: its delivery meets
// the held store halfway (taken from the queue and kept as the chat's run
// command, or taken back into the queue), and the stop comes while it is
// still held. At the next start the message is still the chat's: queued,
// or carried out from its command into the transcript.
TEST(HeldStoreStop, AMessageWhoseDeliveryTheHeldStoreCutsIsStillThereAfterTheStop) {
  apps::testing::EngineHome home;
  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::uint64_t id = 10;
    ASSERT_EQ(c.call(id++, "Mutate",
                     R"({"op":"createChat","chatId":"chat-c","deviceId":")" + device +
                         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    const auto queued = c.call(id++, "QueueMessage", R"({"chatId":"chat-c","text":"cut-message"})");
    ASSERT_NE(queued.find("\"id\""), std::string::npos) << queued;
    const auto file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    test::HeldStore held(file);
    ASSERT_EQ(held.error, "");
    c.send(id++, "StopEngine", "null");
    const auto status = engine.wait_for(180s);
    ASSERT_TRUE(status) << "the engine did not stop while the store was held";
  }
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  std::uint64_t id = 2;
  std::string there;
  EXPECT_TRUE(test::eventually([&] {
    there = apps::testing::queue_and_transcript(c, id, "chat-c");
    return there.find("cut-message") != std::string::npos;
  })) << there << engine.out() << engine.err();
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
