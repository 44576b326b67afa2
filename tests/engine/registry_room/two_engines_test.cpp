// Two engine programs of one account (own data folders and device ids, one
// organisation and token) against one fake sync service, over their real
// RPC channels: a chat made on one is listed on the other, both ways, and
// stays so while the room drops their sockets, refuses dials for a while
// and forgets everything it held.
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "doc/registry/records.hpp"
#include "support/fake_sync/fake_sync.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using apps::testing::member;

constexpr std::string_view org = "org-1";
constexpr std::string_view token = "dev-secret-token";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 40s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct TwoEngines : ::testing::Test {
  test::FakeSync fake;
  apps::testing::RunningEngine a;
  apps::testing::RunningEngine b;

  void start(apps::testing::RunningEngine& e) {
    e.env["TESSARIN_EDGE_URL"] = fake.base();
    e.env["TESSARIN_EDGE_TOKEN"] = std::string(token);
    e.env["TESSARIN_ORG_ID"] = std::string(org);
    ASSERT_NO_FATAL_FAILURE(e.start());
  }
  void create_chat(apps::testing::RunningEngine& e, const std::string& chat) {
    ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + e.device +
                                   R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  // The chat ids the room holds (not deleted).
  std::set<std::string> room_chats() const {
    std::set<std::string> ids;
    for (const auto& row : fake.registry_rows(std::string(org)))
      if (row.kind == "chats" && !row.deleted) ids.insert(row.id);
    return ids;
  }
};

// True once the engine's WatchChats stream lists every chat of `want`
// (each look opens the stream afresh and reads its first item).
bool lists_chats(apps::testing::RunningEngine& e, const std::set<std::string>& want,
                 std::chrono::milliseconds limit = 40s) {
  std::set<std::string> ids;
  return eventually(
      [&] {
        auto c = apps::testing::connect_when_ready(*e.engine, e.home);
        if (!c) return false;
        c->send(1, "WatchChats", "null");
        auto item = c->next_item(1, 5s);
        if (!item.is_array()) return false;
        ids.clear();
        for (const auto& row : item.as_array()) {
          auto id = member(row, "id");
          if (id.size() >= 2) ids.insert(id.substr(1, id.size() - 2));
        }
        return std::includes(ids.begin(), ids.end(), want.begin(), want.end());
      },
      limit) || (ADD_FAILURE() << "listed: " << ::testing::PrintToString(ids), false);
}

// The chat ids pinned in the engine's sidebar view; none when it cannot be read.
std::optional<std::string> pins(apps::testing::RunningEngine& e) {
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  if (!c) return std::nullopt;
  c->send(1, "WatchSidebarPreferences", "null");
  auto item = c->next_item(1, 5s);
  if (!item.is_object()) return std::nullopt;
  return member(item, "pinnedSessionIds");
}

TEST_F(TwoEngines, ACloudMachineNamesItsPlatformAndNeverCleansThePinsOfChatsItLacks) {
  a.env["TESSARIN_DEVICE_PLATFORM"] = "cloud";
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_TRUE(eventually([&] {
    return a.call("SyncStatus", "null").find(R"("workspace":{"connected":true,"synced":true)") != std::string::npos;
  })) << a.engine->err();
  // Its device row says what it is, in the room and in its own list.
  auto platform_in_room = [&]() -> std::string {
    for (const auto& row : fake.registry_rows(std::string(org)))
      if (row.kind == "devices" && row.id == a.device)
        if (auto it = row.fields.find("platform"); it != row.fields.end()) return json::write(it->second);
    return "absent";
  };
  EXPECT_TRUE(eventually([&] { return platform_in_room() == R"("cloud")"; })) << platform_in_room();
  {
    auto c = apps::testing::connect_when_ready(*a.engine, a.home);
    ASSERT_TRUE(c);
    c->send(1, "WatchDevices", "null");
    auto devices = c->next_item(1, 5s);
    ASSERT_TRUE(devices.is_array()) << json::write(devices);
    std::string mine = "absent";
    for (const auto& d : devices.as_array())
      if (member(d, "id") == "\"" + a.device + "\"") mine = member(d, "platform");
    EXPECT_EQ(mine, R"("cloud")");
  }

  // A pin whose chat the registry no longer has.
  ASSERT_NO_FATAL_FAILURE(create_chat(a, "pinned"));
  ASSERT_EQ(a.call("Mutate", R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"pinned"}})").substr(0, 11),
            R"({"ok":true,)");
  ASSERT_EQ(a.call("Mutate", R"({"op":"deleteChat","chatId":"pinned"})"), R"({"ok":true})");
  ASSERT_NO_FATAL_FAILURE(create_chat(a, "later"));
  ASSERT_TRUE(eventually([&] { return room_chats() == std::set<std::string>{"later"}; }));
  EXPECT_EQ(pins(a), R"(["pinned"])");

  // A desktop of the account cleans it, and the Cloud machine follows.
  ASSERT_NO_FATAL_FAILURE(start(b));
  EXPECT_TRUE(eventually([&] { return pins(b) == "[]"; })) << pins(b).value_or("unreadable");
  EXPECT_TRUE(eventually([&] { return pins(a) == "[]"; })) << pins(a).value_or("unreadable");
  a.stop();
  b.stop();
}

TEST_F(TwoEngines, AChatMadeOnOneIsListedOnTheOtherBothWays) {
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(b));
  ASSERT_NE(a.device, b.device);
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room(std::string(org))) == 2; }))
      << a.engine->err() << b.engine->err();
  // The dial named the organisation's room, and the token stays out of the logs.
  bool dialled_org = false;
  for (const auto& t : fake.dial_targets()) dialled_org = dialled_org || t.starts_with("/registry/org-1/ws?");
  EXPECT_TRUE(dialled_org);

  ASSERT_NO_FATAL_FAILURE(create_chat(a, "chat-a"));
  EXPECT_TRUE(eventually([&] { return room_chats().contains("chat-a"); }));
  EXPECT_TRUE(lists_chats(b, {"chat-a"}));
  ASSERT_NO_FATAL_FAILURE(create_chat(b, "chat-b"));
  EXPECT_TRUE(lists_chats(a, {"chat-a", "chat-b"}));
  // Both devices' rows are in the room.
  std::set<std::string> devices;
  for (const auto& row : fake.registry_rows(std::string(org)))
    if (row.kind == "devices") devices.insert(row.id);
  EXPECT_TRUE(devices.contains(a.device) && devices.contains(b.device));

  // The sync status shows the registry room connected and synced, in its
  // key order, and ProbeSync answers at once.
  const auto status = a.call("SyncStatus", "null");
  EXPECT_TRUE(status.starts_with(R"({"deviceId":")" + a.device + R"(","nowMs":)")) << status;
  EXPECT_NE(status.find(R"("workspace":{"connected":true,"synced":true,"lastPushedMs":)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"(],"resources":{"budget":{"sockets":)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("activeClientLimit":28,"openDocuments":)"), std::string::npos) << status;
  EXPECT_EQ(a.call("ProbeSync", "null"), "{}");
  EXPECT_EQ(status.find(token), std::string::npos);

  // The connectivity view: the registry room live, no failure to report.
  auto c = apps::testing::connect_when_ready(*a.engine, a.home);
  ASSERT_TRUE(c);
  c->send(7, "WatchConnectivity", "null");
  auto view = c->next_item(7, 5s);
  EXPECT_EQ(member(view, "state"), R"("connected")") << json::write(view);
  EXPECT_EQ(member(view, "retryAtMs"), "0");
  EXPECT_EQ(member(view, "lastFailure"), "absent");

  EXPECT_EQ(a.engine->err().find(token), std::string::npos);
  EXPECT_EQ(b.engine->err().find(token), std::string::npos);
  a.stop();
  b.stop();
}

TEST(RegistryRoomOffline, WithoutASyncServiceTheStatusHasNoWorkspaceClient) {
  apps::testing::RunningEngine e;
  ASSERT_NO_FATAL_FAILURE(e.start());
  const auto status = e.call("SyncStatus", "null");
  EXPECT_NE(status.find(R"("workspace":null,"chats":[])"), std::string::npos) << status;
  EXPECT_EQ(e.call("ProbeSync", R"({"retry":"yes"})"), "{}");
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  ASSERT_TRUE(c);
  c->send(7, "WatchConnectivity", "null");
  EXPECT_EQ(json::write(c->next_item(7, 5s)), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
  c->send(8, "WatchTransfers", "null");
  EXPECT_EQ(json::write(c->next_item(8, 5s)), "[]");
  e.stop();
}

TEST_F(TwoEngines, RowsWrittenThroughDropsRefusalsAndAForgetfulRoomEndOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(b));
  const auto room = test::FakeSync::registry_room(std::string(org));
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(room) == 2; }));
  std::set<std::string> made;
  for (int round = 0; round < 6; ++round) {
    const auto on_a = "a-" + std::to_string(round);
    const auto on_b = "b-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(create_chat(a, on_a));
    ASSERT_NO_FATAL_FAILURE(create_chat(b, on_b));
    made.insert(on_a);
    made.insert(on_b);
    switch (round % 3) {
      case 0: fake.drop_sockets(room); break;
      case 1:
        // Sockets refused and the HTTP fallback answered 503 for a while.
        fake.refuse_dials(true);
        fake.answer_status("/registry/", 503, 0);
        fake.drop_sockets(room);
        std::this_thread::sleep_for(1500ms);
        fake.answer_status("/registry/", 0, -1);
        fake.refuse_dials(false);
        break;
      case 2:
        fake.forget_registry(std::string(org));
        fake.drop_sockets(room);
        break;
    }
  }
  EXPECT_TRUE(eventually([&] {
    auto held = room_chats();
    return std::includes(held.begin(), held.end(), made.begin(), made.end());
  }, 60s));
  EXPECT_TRUE(lists_chats(a, made, 60s)) << a.call("SyncStatus", "null") << "\n" << a.engine->err().substr(0, 20000);
  EXPECT_TRUE(lists_chats(b, made, 60s)) << b.call("SyncStatus", "null");
  a.stop();
  b.stop();
}

// The user entries of the transcript holding `text`.
std::size_t user_entries(const test::Transcript& t, std::string_view text) {
  std::size_t n = 0;
  for (const auto* entry : t.with_role("user"))
    if (test::Transcript::text_of(*entry).find(text) != std::string::npos) ++n;
  return n;
}

TEST_F(TwoEngines, AMessageQueuedOnBRunsOnceOnTheHostAndBWatchesTheTurnLive) {
  // A's mock agent streams slowly enough for B to see the reply grow.
  a.env["TESSARIN_MOCK_DELAY_MS"] = "40";
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(b));
  ASSERT_NO_FATAL_FAILURE(create_chat(a, "chat-s"));
  EXPECT_TRUE(lists_chats(b, {"chat-s"}));
  // A watches its chat, which keeps it in its room: the message comes by sync.
  test::Transcript on_a, on_b;
  (void)apps::testing::watch_messages(a, on_a, "chat-s");
  auto wb = apps::testing::watch_messages(b, on_b, "chat-s");
  ASSERT_TRUE(eventually([&] { return fake.open_sockets("chat-s") == 2; }));
  ASSERT_NE(b.call("QueueMessage", R"({"chatId":"chat-s","text":"sent from b"})").find("\"id\""), std::string::npos);
  bool saw_streaming = false;
  ASSERT_TRUE(apps::testing::watch_until(b, on_b, wb, [&](const test::Transcript& t) {
    for (const auto* r : t.with_role("assistant"))
      saw_streaming = saw_streaming || test::Transcript::status(*r) == "streaming";
    return apps::testing::replies_settled(1)(t);
  })) << on_b.dump();
  EXPECT_TRUE(saw_streaming) << "B saw the reply only once it was complete";
  // Once, on both sides, also a while later.
  std::this_thread::sleep_for(2s);
  for (auto* e : {&a, &b}) {
    test::Transcript later;
    (void)apps::testing::watch_messages(*e, later, "chat-s");
    EXPECT_EQ(user_entries(later, "sent from b"), 1u) << later.dump();
    EXPECT_EQ(later.with_role("assistant").size(), 1u) << later.dump();
  }
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
