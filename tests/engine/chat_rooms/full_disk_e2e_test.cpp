// Two engine programs of one account syncing a chat that the second hosts,
// the data folder of the first on a small tmpfs that fills up. The messages
// and commands the first refuses because it cannot store them never reach
// the host: not its queue, not its transcript (so never its agent), not the
// room's rows, and no store keeps them, also once space returns; what the
// first answers ok is carried out on the host.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/small_disk.hpp"
#include "support/store_file.hpp"
#include "support/transcript.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::incompressible;

bool holds(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

// Every blob the data folder's document store keeps (snapshots, outbox rows
// and the rows set aside), read as another process reads them.
std::vector<std::string> stored_blobs(const std::filesystem::path& data) {
  std::vector<std::string> out;
  for (const char* table : {"snapshots", "chat_outbox", "chat_outbox_set_aside"})
    for (auto& blob : test::column_bytes(test::docs_file(data), std::string("SELECT bytes FROM ") + table))
      out.push_back(std::move(blob));
  return out;
}

std::string watched(apps::testing::RunningEngine& e, std::string_view method, const std::string& chat) {
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  if (!c) return {};
  c->send(1, method, R"({"chatId":")" + chat + R"("})");
  return json::write(c->next_item(1, 10s));
}

struct Call {
  std::string marker;
  bool command = false;
  std::string answer;
  bool ok() const { return answer.find(command ? "\"commandId\"" : "\"id\"") != std::string::npos; }
};

TEST(FullDiskWithSync, AChatChangeRefusedOnAFullDiskReachesNoOtherDevice) {
  test::FakeSync fake;
  apps::testing::RunningEngine a, b;
  std::filesystem::create_directories(a.home.data);
  if (auto refused = test::mount_small_disk(a.home.data, "24m"))
    GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
  for (auto* e : {&a, &b}) {
    e->env["TESSARIN_EDGE_URL"] = fake.base();
    e->env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
    e->env["TESSARIN_ORG_ID"] = "org-1";
    ASSERT_NO_FATAL_FAILURE(e->start());
  }
  // B hosts the chat; its folder is one both devices name alike.
  const std::string chat = "chat-s";
  const std::string cwd = b.home.home.string();
  ASSERT_EQ(b.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + b.device +
                                 R"(","cwd":)" + apps::testing::json_quoted(cwd) +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript on_b;
  auto b_watch = apps::testing::watch_messages(b, on_b, chat);
  // A lists the chat through the registry room.
  ASSERT_TRUE(eventually([&] {
    auto c = apps::testing::connect_when_ready(*a.engine, a.home);
    if (!c) return false;
    c->send(1, "WatchChats", "null");
    return holds(json::write(c->next_item(1, 5s)), "\"" + chat + "\"");
  }, 60s));
  // A keeps the chat open, so its changes go to the room as it makes them.
  test::Transcript on_a;
  (void)apps::testing::watch_messages(a, on_a, chat);
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(chat) == 2; }, 60s)) << a.engine->err();
  ASSERT_TRUE(a.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"warm-up"})").starts_with("{"));
  ASSERT_TRUE(apps::testing::watch_until(b, on_b, b_watch, apps::testing::replies_settled(1))) << on_b.dump();

  const auto queue_message = [&](const std::string& marker, std::size_t size, unsigned seed) {
    return Call{marker, false,
                a.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + marker + " " +
                                           incompressible(size, seed) + "\"}")};
  };
  const auto queue_command = [&](const std::string& marker, std::size_t size, unsigned seed) {
    return Call{marker, true,
                a.call("QueueCommand", R"({"chatId":")" + chat + R"(","command":{"kind":"run","messageId":"m-)" +
                                           marker + R"(","request":{"prompt":")" + marker + " " +
                                           incompressible(size, seed) + R"(","cwd":)" +
                                           apps::testing::json_quoted(cwd) +
                                           R"(,"sandbox":"workspace-write","harness":"mock"}}})")};
  };
  // Markers no other text holds: a row or a stored blob that kept a
  // refused change shows it.
  unsigned markers = 1000;
  const auto marker_of = [&](std::string_view what) { return std::string(what) + "-" + incompressible(24, markers++); };

  test::fill_disk(a.home.data / "filler");
  std::vector<Call> full;
  for (int i = 0; i < 4; ++i) full.push_back(queue_message(marker_of("message"), 512 * 1024, i));
  for (int i = 0; i < 2; ++i) full.push_back(queue_command(marker_of("command"), 512 * 1024, 10 + i));
  ASSERT_TRUE(std::ranges::any_of(full, [](const Call& c) { return !c.command && !c.ok(); }))
      << "the full disk refused no QueueMessage: " << full[0].answer;
  ASSERT_TRUE(std::ranges::any_of(full, [](const Call& c) { return c.command && !c.ok(); }))
      << "the full disk refused no QueueCommand: " << full[4].answer;

  // Space returns: a message and a command A answers ok are carried out on B.
  std::filesystem::remove(a.home.data / "filler");
  std::vector<Call> kept;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] {
      auto call = i == 0 ? queue_message(marker_of("kept-message"), 64, 50)
                         : queue_command(marker_of("kept-command"), 64, 60);
      kept.push_back(call);
      return call.ok();
    }, 30s)) << kept.back().answer;
  }
  for (const auto& c : full)
    if (c.ok()) kept.push_back(c);
  const auto carried_out = [&](const test::Transcript& t) {
    const auto text = t.dump();
    for (const auto& c : kept)
      if (c.ok() && !holds(text, c.marker)) return false;
    return apps::testing::replies_settled(1 + std::ranges::count_if(kept, [](const Call& c) { return c.ok(); }))(t);
  };
  ASSERT_TRUE(apps::testing::watch_until(b, on_b, b_watch, carried_out)) << on_b.dump().substr(0, 4000);

  // Nothing refused reached B, the room or a store.
  const auto b_seen = on_b.dump() + watched(b, "WatchQueue", chat) + watched(b, "WatchDocMessages", chat);
  std::string rows;
  for (const auto& row : fake.rows(chat)) rows += row.bytes;
  a.stop();
  b.stop();
  const auto a_stored = stored_blobs(a.home.data);
  const auto b_stored = stored_blobs(b.home.data);
  ASSERT_FALSE(a_stored.empty());
  for (const auto& c : full) {
    if (c.ok()) continue;
    SCOPED_TRACE(c.marker + ": " + c.answer.substr(0, 200));
    EXPECT_FALSE(holds(b_seen, c.marker)) << "the refused change reached the device that hosts the chat";
    EXPECT_FALSE(holds(rows, c.marker)) << "the refused change reached the room";
    for (const auto* stored : {&a_stored, &b_stored})
      for (const auto& blob : *stored) EXPECT_FALSE(holds(blob, c.marker)) << "a store kept the refused change";
  }
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
