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
using test::incompressible;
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

// A message queued into an idle chat goes on to its run command in the same
// job, and QueueCommand appends one. Here the disk has room for a small
// write (the drain's ledger row) but not for the prompt: the call is
// refused, and the agent must never get the prompt, neither then nor once
// space returns, nor after a restart; what was answered ok reaches it.
TEST(FullDisk, AMessageRefusedAsTheDiskFillsNeverReachesTheAgent) {
  apps::testing::RunningEngine engine;
  std::filesystem::create_directories(engine.home.data);
  if (auto refused = mount_small_disk(engine.home.data, "40m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  ASSERT_NO_FATAL_FAILURE(engine.start());
  // Each idle chat is one chance for the drain to take a refused message;
  // the last ones are sent theirs as a run command.
  constexpr int queued_messages = 8;
  constexpr int chats = queued_messages + 2;
  const auto cwd = engine.home.home.string();
  const auto chat_of = [](int i) { return "chat-r" + std::to_string(i); };
  for (int i = 0; i < chats; ++i)
    ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":")" + chat_of(i) + R"(","deviceId":")" +
                                        engine.device +
                                        R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");

  // Full, then 128 KiB free: the next message, four times that, cannot be
  // stored.
  const auto filler = engine.home.data / "filler";
  fill_disk(filler);
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 128 * 1024);
  // Sent together: each call's job is one among others on the engine's
  // pool, as on a busy machine.
  const auto first = engine.next_id;
  engine.next_id += chats;
  std::vector<std::string> refused;
  for (int i = 0; i < chats; ++i) {
    const std::string marker = "refused-" + std::to_string(i);
    const auto text = marker + " " + incompressible(512 * 1024, i);
    if (i < queued_messages)
      engine.client->send(first + i, "QueueMessage", R"({"chatId":")" + chat_of(i) + R"(","text":")" + text + "\"}");
    else
      engine.client->send(first + i, "QueueCommand",
                          R"({"chatId":")" + chat_of(i) + R"(","command":{"kind":"run","messageId":"m-)" + marker +
                              R"(","request":{"prompt":")" + text + R"(","cwd":)" + apps::testing::json_quoted(cwd) +
                              R"(,"sandbox":"workspace-write","harness":"mock"}}})");
    refused.push_back(marker + " ");
  }
  for (int answers = 0; answers < chats;) {
    auto frame = engine.client->read(60s);
    ASSERT_TRUE(frame) << "a call was not answered";
    const auto* id = frame->find("id");
    if (!id || id->as_uint() < first || id->as_uint() >= first + chats || frame->find("item")) continue;
    ASSERT_TRUE(frame->find("err")) << "a prompt the disk has no room for was answered: " << json::write(*frame);
    ++answers;
  }
  // Space returns; each chat is sent a message that is kept, and it waits
  // for the agent's answer to it.
  std::filesystem::remove(filler);
  const auto answered = [](const std::string& transcript, const std::string& marker) {
    const auto at = transcript.find(marker);
    return at != std::string::npos && transcript.find(R"("role":"assistant")", at) != std::string::npos;
  };
  for (int i = 0; i < chats; ++i) {
    const std::string marker = "kept-" + std::to_string(i);
    ASSERT_TRUE(engine.call("QueueMessage", R"({"chatId":")" + chat_of(i) + R"(","text":")" + marker + "\"}")
                    .starts_with("{"));
    const auto id = engine.next_id++;
    engine.client->send(id, "WatchDocMessages", R"({"chatId":")" + chat_of(i) + "\"}");
    std::string transcript;
    (void)engine.client->item_where(
        id,
        [&](const json::Value& v) {
          transcript += json::write(v);
          return answered(transcript, marker);
        },
        60s);
    ASSERT_TRUE(answered(transcript, marker)) << "the kept message was not answered\n" << transcript;
  }

  const auto first_item = [&](std::string_view method, const std::string& chat) {
    const auto id = engine.next_id++;
    engine.client->send(id, method, R"({"chatId":")" + chat + "\"}");
    return json::write(engine.client->next_item(id));
  };
  const auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < chats; ++i) {
      const auto held = first_item("WatchDocMessages", chat_of(i)) + first_item("WatchQueue", chat_of(i));
      EXPECT_FALSE(shows(held, refused[i])) << chat_of(i) << ": the refused message reached the agent";
      EXPECT_TRUE(shows(held, "kept-" + std::to_string(i))) << chat_of(i) << ": the kept message is gone";
    }
  };
  check("live");
  engine.stop();
  ASSERT_NO_FATAL_FAILURE(engine.start());
  check("after a restart");
  engine.stop();
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
