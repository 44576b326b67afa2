// The engine program on a data folder that fills up: a small tmpfs mounted
// over it in a mount namespace of this test's own. While the disk is full,
// queue changes and renames are refused or answered; once space returns and
// the engine starts again, nothing refused is in the queue, the transcript
// or the registry (so it never reaches the agent), and everything answered
// ok is.
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

using test::fill_disk;
using test::mount_small_disk;

std::string text_with(const std::string& marker) { return marker + " " + std::string(400 * 1024, 'p'); }

struct Answer {
  std::string marker;
  bool ok = false;
  std::string text;  // the answer as the client read it
};

bool shows(const std::string& text, const std::string& marker) { return text.find(marker) != std::string::npos; }

TEST(FullDisk, RefusedQueueChangesAndRenamesLeaveNoTrace) {
  apps::testing::EngineHome home;
  std::filesystem::create_directories(home.data);
  if (auto refused = mount_small_disk(home.data, "24m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";

  auto env = home.env();
  // The first turn runs long enough for the second message to be queued
  // behind it and held there by an edit lease (so that nothing is delivered
  // while the disk is full).
  env["TESSARIN_MOCK_DELAY_MS"] = "1500";
  std::vector<Answer> queued, updated, renamed;
  {
    apps::testing::EngineProcess engine({}, env, home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::uint64_t id = 10;
    ASSERT_EQ(c.call(id++, "Mutate",
                     R"({"op":"createChat","chatId":"chat-f","deviceId":")" + device +
                         R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    ASSERT_EQ(c.call(id++, "Mutate", R"({"op":"renameChat","chatId":"chat-f","title":"title-original"})"),
              R"({"ok":true})");
    ASSERT_EQ(c.call(id++, "QueueMessage", R"({"chatId":"chat-f","text":"first runs long"})").substr(0, 1), "{");
    // Queued behind the running turn.
    auto second = c.call(id++, "QueueMessage", R"({"chatId":"chat-f","text":"second-original"})");
    ASSERT_EQ(second.substr(0, 1), "{") << second;
    auto second_id = json::parse(second);
    ASSERT_TRUE(second_id && second_id->find("id")) << second;
    const std::string entry = std::string(second_id->find("id")->as_string());
    auto lease = c.call(id++, "BeginQueuedMessageEdit",
                        R"({"chatId":"chat-f","id":")" + entry + R"(","editorDeviceId":")" + device +
                            R"(","editorInstanceId":"window-1"})");
    ASSERT_NE(lease.find("leaseId"), std::string::npos) << lease;

    fill_disk(home.data / "filler");
    for (int i = 0; i < 3; ++i) {
      const std::string marker = "updated-text-" + std::to_string(i);
      auto answer = c.call(id++, "UpdateQueuedMessage",
                           R"({"chatId":"chat-f","id":")" + entry + R"(","text":")" + text_with(marker) + "\"}");
      updated.push_back({marker, answer == R"({"changed":true})", answer});
    }
    for (int i = 0; i < 16; ++i) {
      const std::string marker = "refusal-check-" + std::to_string(i);
      auto answer = c.call(id++, "QueueMessage", R"({"chatId":"chat-f","text":")" + text_with(marker) + "\"}");
      queued.push_back({marker, answer.starts_with("{"), answer});
    }
    for (int i = 0; i < 3; ++i) {
      const std::string marker = "title-" + std::to_string(i);
      auto answer = c.call(id++, "Mutate", R"({"op":"renameChat","chatId":"chat-f","title":")" + marker + "\"}");
      renamed.push_back({marker, answer == R"({"ok":true})", answer});
    }
    const bool any_refused = std::ranges::any_of(queued, [](const Answer& a) { return !a.ok; });
    ASSERT_TRUE(any_refused) << "the full disk refused no QueueMessage";
    ASSERT_TRUE(std::ranges::any_of(updated, [](const Answer& a) { return a.text.starts_with("err:"); }))
        << "the full disk refused no UpdateQueuedMessage: " << updated[0].text;

    // Space returns; the engine stores what it holds and stops.
    std::filesystem::remove(home.data / "filler");
    std::this_thread::sleep_for(3s);
    c.send(id++, "StopEngine", "null");
    ASSERT_TRUE(engine.wait_for(60s)) << "the engine did not stop";
  }

  env.erase("TESSARIN_MOCK_DELAY_MS");
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  c.send(1, "WatchQueue", R"({"chatId":"chat-f"})");
  const std::string queue = json::write(c.next_item(1));
  c.send(2, "WatchDocMessages", R"({"chatId":"chat-f"})");
  const std::string transcript = json::write(c.next_item(2));
  c.send(3, "WatchChats", "null");
  const std::string chats = json::write(c.next_item(3));
  const std::string held = queue + transcript;

  for (const auto& a : queued) {
    SCOPED_TRACE(a.marker + ": " + a.text);
    EXPECT_EQ(shows(held, a.marker + " "), a.ok) << (a.ok ? "an answered message is gone" : "a refused message stayed");
  }
  std::string text = "second-original";
  for (const auto& a : updated) {
    if (a.ok) text = a.marker;
    else EXPECT_FALSE(shows(held, a.marker + " ")) << "a refused update stayed: " << a.marker << " " << a.text;
  }
  EXPECT_TRUE(shows(held, text)) << "the last answered text of the queued message is gone: " << text;
  std::string title = "title-original";
  for (const auto& a : renamed) {
    if (a.ok) title = a.marker;
    else EXPECT_FALSE(shows(chats, "\"" + a.marker + "\"")) << "a refused rename stayed: " << a.marker << " " << a.text;
  }
  EXPECT_TRUE(shows(chats, "\"" + title + "\"")) << chats;
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
