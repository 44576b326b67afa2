// Two engine programs of one account behind one sync address: the device
// rooms there are the fake relay's, everything else the fake sync
// service's. With the chat rooms stalled, a command that B queues into a
// chat A hosts reaches A through A's device room and is carried out there;
// a message B queues into a chat that has left A's room wakes A by a nudge
// into that room.
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "sync_and_relay.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

using test::eventually;

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the engine logged so far (its log files).
std::string log_of(const apps::testing::RunningEngine& e) {
  std::string text;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(e.home.data / "logs", ec))
    text += apps::testing::slurp(file.path());
  return text;
}

TEST(RelayToTheHost, ACommandQueuedOnBRunsOnceOnAThroughItsDeviceRoom) {
  SyncAndRelay address;
  apps::testing::RunningEngine a, b;
  for (auto* e : {&a, &b}) {
    address.serve(*e);
    e->env["TESSARIN_LOG"] = "info";
    ASSERT_NO_FATAL_FAILURE(e->start());
  }
  // A's host session is in its room.
  ASSERT_TRUE(eventually([&] { return address.relay.hosts() == 2; }, 30s)) << a.engine->err();
  ASSERT_EQ(a.call("Mutate", R"({"op":"createChat","chatId":"chat-r","deviceId":")" + a.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  // B learns of the chat and of A's device row through the registry room.
  auto b_lists = [&] {
    auto c = apps::testing::connect_when_ready(*b.engine, b.home);
    if (!c) return false;
    c->send(1, "WatchChats", "null");
    return json::write(c->next_item(1, 5s)).find("chat-r") != std::string::npos;
  };
  ASSERT_TRUE(eventually(b_lists, 40s));
  // The chat rooms say nothing from now on: the relay is the only road.
  address.fake.stall(true);
  auto queued = b.call("QueueCommand", R"({"chatId":"chat-r","command":{"kind":"interrupt"}})");
  ASSERT_NE(queued.find("commandId"), std::string::npos) << queued;
  EXPECT_TRUE(eventually([&] { return log_of(b).find("command delivered via peer relay") != std::string::npos; }, 50s));
  auto log = log_of(b);
  EXPECT_EQ(count(log, "command delivered via peer relay"), 1u);

  // A steer naming an upload staged on B: its bytes (several relay chunks)
  // reach A before the command, and B's WatchTransfers shows them going.
  const std::string chunk(60'000, 'A');
  for (int seq = 0; seq < 8; ++seq)
    ASSERT_EQ(b.call("UploadChunk", R"({"uploadId":"up-1","data":")" + chunk + R"(","seq":)" + std::to_string(seq) + "}"),
              R"({"ok":true})");
  ASSERT_NE(b.call("UploadCommit", R"({"uploadId":"up-1","fileName":"note.txt"})").find("path"), std::string::npos);
  auto transfers = apps::testing::connect_when_ready(*b.engine, b.home);
  ASSERT_TRUE(transfers);
  transfers->send(9, "WatchTransfers", "null");
  EXPECT_EQ(json::write(transfers->next_item(9, 5s)), "[]");
  queued = b.call("QueueCommand", R"({"chatId":"chat-r","command":{"kind":"steer","prompt":"read\n- pending://up-1/note.txt\n"},)"
                                  R"("transfers":[{"uploadId":"up-1","fileName":"note.txt"}]})");
  ASSERT_NE(queued.find("commandId"), std::string::npos) << queued;
  EXPECT_TRUE(eventually([&] { return count(log_of(b), "command delivered via peer relay") == 2; }, 50s))
      << log_of(b).substr(0, 20000);
  log = log_of(b);
  EXPECT_NE(log.find("queued attachments delivered"), std::string::npos);
  // The watch showed the file on its way, then nothing left to send.
  bool shown = false;
  std::string last;
  for (int i = 0; i < 64 && last != "[]"; ++i) {
    auto item = transfers->next_item(9, 5s);
    if (item.is_null()) break;
    last = json::write(item);
    shown = shown || (last.find(R"("uploadId":"up-1","fileName":"note.txt","done":)") != std::string::npos &&
                      last.find(R"("total":360000})") != std::string::npos);
  }
  EXPECT_TRUE(shown) << last;
  EXPECT_EQ(last, "[]");
  EXPECT_EQ(log.find("failed permanently"), std::string::npos);
  EXPECT_TRUE(log.find("outcome=executed") != std::string::npos || log.find("outcome=duplicate") != std::string::npos)
      << log.substr(0, 20000);
  address.fake.stall(false);
  a.stop();
  b.stop();
}

// The user entries of the transcript whose text is `text`.
std::size_t user_entries(const test::Transcript& t, std::string_view text) {
  std::size_t n = 0;
  for (const auto* entry : t.with_role("user"))
    if (test::Transcript::text_of(*entry).find(text) != std::string::npos) ++n;
  return n;
}

TEST(RelayToTheHost, AMessageQueuedOnBIntoAChatThatLeftItsRoomOnAWakesAByTheNudgeAndRunsOnce) {
  SyncAndRelay address;
  apps::testing::RunningEngine a, b;
  for (auto* e : {&a, &b}) {
    address.serve(*e);
    e->env["TESSARIN_LOG"] = "info";
    ASSERT_NO_FATAL_FAILURE(e->start());
  }
  ASSERT_TRUE(eventually([&] { return address.relay.hosts() == 2; }, 30s)) << a.engine->err();
  ASSERT_EQ(a.call("Mutate", R"({"op":"createChat","chatId":"chat-n","deviceId":")" + a.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto b_lists = [&] {
    auto c = apps::testing::connect_when_ready(*b.engine, b.home);
    if (!c) return false;
    c->send(1, "WatchChats", "null");
    return json::write(c->next_item(1, 5s)).find("chat-n") != std::string::npos;
  };
  ASSERT_TRUE(eventually(b_lists, 40s));
  // Nothing watches the chat on A: it is not (or no longer) in its room.
  ASSERT_TRUE(eventually([&] { return address.fake.open_sockets("chat-n") == 0; }, 30s));

  test::Transcript transcript;
  auto w = apps::testing::watch_messages(b, transcript, "chat-n");
  ASSERT_TRUE(eventually([&] { return address.fake.open_sockets("chat-n") == 1; }, 30s));
  ASSERT_NE(b.call("QueueMessage", R"({"chatId":"chat-n","text":"woken from b"})").find("\"id\""), std::string::npos);
  // A got the nudge in its room, joined the chat's room, took the message
  // from it and ran the turn; B watches the reply arrive.
  ASSERT_TRUE(apps::testing::watch_until(b, transcript, w, apps::testing::replies_settled(1)))
      << transcript.dump() << "\n" << log_of(a).substr(0, 20000);
  bool nudged = false;
  for (const auto& n : address.relay.nudges())
    nudged = nudged || (n.device == a.device && n.chat_id == "chat-n" && n.delivered &&
                        n.authorization.starts_with("Bearer ") && n.authorization.size() > 7);
  EXPECT_TRUE(nudged);
  EXPECT_FALSE(address.relay.nudge_acks().empty()) << "A acknowledges the nudges it took";
  // Once: one user entry of the message and one reply, also a while later.
  std::this_thread::sleep_for(3s);
  test::Transcript later;
  (void)apps::testing::watch_messages(b, later, "chat-n");
  EXPECT_EQ(user_entries(later, "woken from b"), 1u) << later.dump();
  EXPECT_EQ(later.with_role("assistant").size(), 1u) << later.dump();
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
