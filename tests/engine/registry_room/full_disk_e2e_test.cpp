// Two engine programs of one account against the fake sync service, the
// data folder of the first on a small tmpfs that fills up: the Mutate calls
// it refuses ("registry snapshot save failed") reach neither the room nor
// the other engine, also once space returns, and those it answers ok do.
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "doc/registry/records.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view org = "org-1";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 40s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Refusal {
  std::string params;
  std::string answer;
};

TEST(FullDiskWithSync, AMutateRefusedOnAFullDiskTakesEffectNowhere) {
  test::FakeSync fake;
  apps::testing::RunningEngine a;
  apps::testing::RunningEngine b;
  std::filesystem::create_directories(a.home.data);
  if (auto refused = test::mount_small_disk(a.home.data, "24m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  for (auto* e : {&a, &b}) {
    e->env["TESSARIN_EDGE_URL"] = fake.base();
    e->env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
    e->env["TESSARIN_ORG_ID"] = std::string(org);
    ASSERT_NO_FATAL_FAILURE(e->start());
  }
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(test::FakeSync::registry_room(std::string(org))) == 2; }));
  auto room_row = [&](std::string_view kind, std::string_view id) -> std::optional<registry::RegistryRow> {
    for (auto& row : fake.registry_rows(std::string(org)))
      if (row.kind == kind && row.id == id) return row;
    return std::nullopt;
  };
  auto room_field = [&](std::string_view id, const std::string& key) {
    auto row = room_row("chats", id);
    if (!row || row->deleted) return std::string("no row");
    auto it = row->fields.find(key);
    return it == row->fields.end() ? std::string("absent") : json::write(it->second);
  };
  const std::string create = R"({"op":"createChat","chatId":"chat-f","deviceId":")" + a.device +
                             R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})";
  ASSERT_EQ(a.call("Mutate", create), R"({"ok":true})");
  ASSERT_EQ(a.call("Mutate", R"({"op":"renameChat","chatId":"chat-f","title":"title-original"})"), R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return room_field("chat-f", "title") == R"("title-original")"; }));

  test::fill_disk(a.home.data / "filler");
  const std::vector<std::string> calls{
      R"({"op":"renameChat","chatId":"chat-f","title":"title-refused"})",
      R"({"op":"setChatConfig","chatId":"chat-f","config":{"harness":"mock","sandbox":"danger-full-access"}})",
      R"({"op":"setChatArchived","chatId":"chat-f","archived":true})",
      R"({"op":"deleteChat","chatId":"chat-f"})",
      R"({"op":"createSpace","spaceId":"space-refused","deviceId":")" + a.device + R"(","path":"/refused"})",
      R"({"op":"createChat","chatId":"chat-refused","deviceId":")" + a.device + R"("})",
  };
  std::vector<Refusal> refused;
  for (const auto& params : calls) {
    auto answer = a.call("Mutate", params);
    if (answer != R"({"ok":true})") refused.push_back({params, answer});
  }
  // Only calls refused for want of room are looked at; the disk must have
  // refused every one of them (each writes a record), or the test tells
  // nothing.
  ASSERT_EQ(refused.size(), calls.size()) << "answered ok on the full disk: " << calls.size() - refused.size();
  for (const auto& r : refused)
    EXPECT_NE(r.answer.find("registry snapshot save failed"), std::string::npos) << r.params << ": " << r.answer;

  // Space returns; a later call goes through the room, and nothing refused
  // went before it or after it.
  std::filesystem::remove(a.home.data / "filler");
  const std::string after = R"({"op":"createChat","chatId":"chat-after","deviceId":")" + a.device + R"("})";
  ASSERT_TRUE(eventually([&] { return a.call("Mutate", after) == R"({"ok":true})"; }, 10s));
  ASSERT_TRUE(eventually([&] { return room_field("chat-after", "deviceId") != "no row"; }));
  EXPECT_EQ(room_field("chat-f", "title"), R"("title-original")");
  EXPECT_EQ(room_field("chat-f", "config").find("danger-full-access"), std::string::npos);
  EXPECT_NE(room_field("chat-f", "archived"), "true");
  EXPECT_FALSE(room_row("chats", "chat-refused"));
  EXPECT_FALSE(room_row("spaces", "space-refused"));
  // The other engine lists the chat as it was.
  auto watch = [&](apps::testing::RunningEngine& e) {
    auto c = apps::testing::connect_when_ready(*e.engine, e.home);
    if (!c) return std::string();
    c->send(1, "WatchChats", "null");
    return json::write(c->next_item(1, 5s));
  };
  std::string listed;
  ASSERT_TRUE(eventually([&] {
    listed = watch(b);
    return listed.find("\"chat-after\"") != std::string::npos;
  })) << listed;
  EXPECT_NE(listed.find("\"title-original\""), std::string::npos) << listed;
  for (const char* refused_text : {"title-refused", "danger-full-access", "chat-refused"})
    EXPECT_EQ(listed.find(refused_text), std::string::npos) << refused_text << " in " << listed;
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tessarin::engine::registry_room
