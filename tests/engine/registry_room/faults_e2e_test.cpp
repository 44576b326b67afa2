// Two engine programs of one account writing into one chat (and the
// registry) while the fake sync service drops their sockets, refuses dials
// and answers 503, stalls, and restarts without the registry's data or the
// chat room's rows (half of them, or all). Afterwards every write
// acknowledged to a caller is on both sides, the chat's stored documents
// have one version vector and export the same bytes, both outboxes are
// empty and SyncStatus shows both connected and synced.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/env/environment.hpp"
#include "base/json/text.hpp"
#include "base/json/parse.hpp"
#include "doc/chat/chat_doc.hpp"
#include "support/eventually.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;
using apps::testing::member;

using test::eventually;
// The checks below ask both engines over RPC and read their stores while
// the service misbehaves: asked a few times a second, not in a tight loop.
constexpr auto poll_every = 100ms;

// The folder holding the engine's docs store.
std::filesystem::path docs_folder(const std::filesystem::path& data) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data, ec))
    if (entry.path().filename() == "docs.sqlite3") return entry.path().parent_path();
  return {};
}

// Rows of the engine's outbox, read as another process reads the store;
// -1 when it cannot be read.
int outbox_rows(const std::filesystem::path& data) {
  int total = -1;
  const auto file = docs_folder(data) / "docs.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM chat_outbox", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      total = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return total;
}

// The ids in the chat's queue as a new watch of it shows them first.
std::set<std::string> queued_ids(apps::testing::RunningEngine& e, const std::string& chat) {
  std::set<std::string> ids;
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  if (!c) return ids;
  c->send(1, "WatchQueue", R"({"chatId":")" + chat + R"("})");
  auto item = c->next_item(1, 10s);
  if (const auto* items = item.is_object() ? item.find("items") : nullptr)
    for (const auto& entry : items->as_array()) ids.insert(std::string(entry.find("id")->as_string()));
  return ids;
}

// The chat ids a new WatchChats stream lists first.
std::set<std::string> listed_chats(apps::testing::RunningEngine& e) {
  std::set<std::string> ids;
  auto c = apps::testing::connect_when_ready(*e.engine, e.home);
  if (!c) return ids;
  c->send(1, "WatchChats", "null");
  auto item = c->next_item(1, 10s);
  if (item.is_array())
    for (const auto& row : item.as_array()) ids.insert(std::string(row.find("id")->as_string()));
  return ids;
}

// What the engine logged so far about the chat room (its log files), the last 30,000 characters of it.
std::string log_of(const apps::testing::RunningEngine& e) {
  std::string text;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(e.home.data / "logs", ec)) {
    std::istringstream lines(apps::testing::slurp(file.path()));
    for (std::string line; std::getline(lines, line);)
      if (line.find("chat-f") != std::string::npos || line.find("chat2") != std::string::npos ||
          line.find("registry room") != std::string::npos)
        text += line + "\n";
  }
  // The end tells why the run did not settle.
  return text.size() > 30000 ? text.substr(text.size() - 30000) : text;
}

std::optional<long> env_number(std::string_view name) {
  const auto text = env::Environment::from_process().non_empty(name);
  if (!text) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

bool holds(const std::set<std::string>& have, const std::set<std::string>& want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

TEST(SyncUnderFaults, BothEnginesWriteThroughDropsRefusalsStallsAndAForgetfulRegistryAndEndInStep) {
  test::FakeSync fake;
  const std::string org = "org-1";
  const std::string chat = "chat-f";
  // Eight rounds by default; TESSARIN_FAULT_SECONDS=N keeps starting new
  // rounds for N seconds (a long run, by hand).
  const auto fault_seconds = std::chrono::seconds(env_number("TESSARIN_FAULT_SECONDS").value_or(0));
  // The cycle holds chat rooms that restart and forget (half their rows,
  // or all); TESSARIN_FAULT_FORGET_ROOMS=0 leaves them out.
  const bool forget_rooms = env_number("TESSARIN_FAULT_FORGET_ROOMS").value_or(1) != 0;
  const int cycle = forget_rooms ? 6 : 4;
  apps::testing::RunningEngine a, b;
  for (auto* e : {&a, &b}) {
    e->env["TESSARIN_EDGE_URL"] = fake.base();
    e->env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
    e->env["TESSARIN_ORG_ID"] = org;
    e->env["TESSARIN_LOG"] = "info";
    // The chat's first turn holds past the end of the run, so later
    // messages stay queued.
    const auto hold = std::chrono::milliseconds(120s + 2 * fault_seconds);
    e->env["TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS"] = std::to_string(hold.count());
    ASSERT_NO_FATAL_FAILURE(e->start());
  }
  const auto registry = test::FakeSync::registry_room(org);
  ASSERT_TRUE(eventually([&] { return fake.open_sockets(registry) == 2; }, 30s, poll_every));
  ASSERT_EQ(a.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + a.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return listed_chats(b).contains(chat); }, 40s, poll_every));
  // Both watch the chat, which keeps it in their rooms; A's turn starts and holds.
  test::Transcript on_a, on_b;
  auto wa = apps::testing::watch_messages(a, on_a, chat);
  (void)apps::testing::watch_messages(b, on_b, chat);
  ASSERT_NE(a.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"hold"})").find("\"id\""), std::string::npos);
  ASSERT_TRUE(apps::testing::watch_until(a, on_a, wa, [](const test::Transcript& t) { return !t.with_role("user").empty(); }));

  std::set<std::string> acked, made{chat};
  auto queue = [&](apps::testing::RunningEngine& e, const std::string& text) {
    auto reply = e.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + "\"}");
    auto id = member(json::parse(reply).value_or(json::Value(nullptr)), "id");
    if (id.size() > 2) acked.insert(id.substr(1, id.size() - 2));
  };
  const auto faults_until = std::chrono::steady_clock::now() + fault_seconds;
  auto another_round = [&](int round) { return round < 8 || std::chrono::steady_clock::now() < faults_until; };
  int rounds = 0;
  for (int round = 0; another_round(round); ++round, ++rounds) {
    queue(a, "a-" + std::to_string(round));
    queue(b, "b-" + std::to_string(round));
    if (round % 3 == 0) {
      for (auto* e : {&a, &b}) {
        const auto id = (e == &a ? "fa-" : "fb-") + std::to_string(round);
        if (e->call("Mutate", R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" + e->device +
                                  R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})") ==
            R"({"ok":true})")
          made.insert(id);
      }
    }
    switch (round % cycle) {
      case 0:
        fake.drop_sockets(chat);
        fake.drop_sockets(registry);
        break;
      case 1:
        // A restart that keeps its state: nothing answers for a while.
        fake.refuse_dials(true);
        fake.answer_status("/chat2/", 503, 0);
        fake.answer_status("/registry/", 503, 0);
        fake.drop_sockets(chat);
        fake.drop_sockets(registry);
        std::this_thread::sleep_for(1200ms);
        fake.answer_status("/chat2/", 0, -1);
        fake.answer_status("/registry/", 0, -1);
        fake.refuse_dials(false);
        break;
      case 2:
        fake.stall(true);
        std::this_thread::sleep_for(800ms);
        fake.stall(false);
        break;
      case 3:
        // A restart that lost the registry's data.
        fake.forget_registry(org);
        fake.drop_sockets(registry);
        fake.drop_sockets(chat);
        break;
      case 4:
        // A restart that kept the chat room's older half: later pushes get
        // the forgotten sequence numbers again.
        fake.lose_state(chat, fake.head(chat) / 2);
        fake.drop_sockets(chat);
        break;
      case 5:
        // A restart that lost the chat room entirely.
        fake.lose_state(chat, 0);
        fake.drop_sockets(chat);
        break;
    }
  }
  ASSERT_EQ(acked.size(), 2u * rounds) << "every QueueMessage is answered while the service is away";
  std::cerr << "fault rounds: " << rounds << "\n";

  // Every acknowledged message is in both queues, every chat on both lists.
  EXPECT_TRUE(eventually([&] { return holds(queued_ids(a, chat), acked); }, 45s, poll_every))
      << a.call("SyncStatus", "null") << "\n" << log_of(a) << "\nand B:\n" << b.call("SyncStatus", "null") << "\n" << log_of(b);
  EXPECT_TRUE(eventually([&] { return holds(queued_ids(b, chat), acked); }, 20s, poll_every))
      << b.call("SyncStatus", "null") << "\n" << log_of(b);
  EXPECT_TRUE(eventually([&] { return holds(listed_chats(a), made) && holds(listed_chats(b), made); }, 30s, poll_every));
  EXPECT_TRUE(eventually([&] { return outbox_rows(a.home.data) == 0 && outbox_rows(b.home.data) == 0; }, 30s, poll_every))
      << outbox_rows(a.home.data) << " and " << outbox_rows(b.home.data) << " rows left";
  for (auto* e : {&a, &b}) {
    std::string status;
    EXPECT_TRUE(eventually(
        [&] {
          status = e->call("SyncStatus", "null");
          return status.find(R"("workspace":{"connected":true,"synced":true,)") != std::string::npos &&
                 status.find(R"({"chatId":")" + chat + R"(","room":{"connected":true,)") != std::string::npos;
        },
        20s, poll_every))
        << status;
  }

  // The stored documents of the chat on both sides: one version vector,
  // the same bytes when exported.
  a.stop();
  b.stop();
  std::vector<std::shared_ptr<doc::ChatDoc>> docs;
  for (auto* e : {&a, &b}) {
    auto store = sync::DocsStore::open(docs_folder(e->home.data), {.clock = rt::system_clock()});
    ASSERT_TRUE(store);
    auto stored = (*store)->load_snapshot_with_cursor(chat);
    ASSERT_TRUE(stored && *stored);
    auto loaded = doc::ChatDoc::load((*stored)->bytes);
    ASSERT_TRUE(loaded);
    docs.push_back(*loaded);
  }
  EXPECT_TRUE(docs[0]->document().version() == docs[1]->document().version());
  auto bytes_a = docs[0]->export_snapshot();
  auto bytes_b = docs[1]->export_snapshot();
  ASSERT_TRUE(bytes_a && bytes_b);
  EXPECT_EQ(bytes_a->size(), bytes_b->size());
  EXPECT_TRUE(*bytes_a == *bytes_b) << "equal histories export different bytes";
}

}  // namespace
}  // namespace tessarin::engine::registry_room
