// The engine program in the development scope (TESSARIN_EDGE_URL and a
// fixed TESSARIN_EDGE_TOKEN) against the fake sync service, driven over its
// real RPC channel: a mock turn's chat reaches its room, another device's
// document host imports the same transcript, the engine's outbox empties
// once the room acknowledged it, FetchToolBlob reads a sidecar back, and
// the token shows in no log.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/chat_watch.hpp"
#include "apps/engine_process.hpp"
#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Rows of the engine's outbox, read as another process reads the store;
// -1 when it cannot be read.
int outbox_rows(const std::filesystem::path& data) {
  int total = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data, ec)) {
    if (entry.path().filename() != "docs.sqlite3") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM chat_outbox", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        total = std::max(total, 0) + sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return total;
}

// The batch ids of the engine's outbox.
std::set<std::string> outbox_ids(const std::filesystem::path& data) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data, ec)) {
    if (entry.path().filename() != "docs.sqlite3") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT batch_id FROM chat_outbox", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return ids;
}

std::size_t message_count(doc::ChatDoc& doc) {
  auto edit = doc.lock();
  auto messages = doc.read_messages();
  return messages ? messages->size() : 0;
}

TEST(EngineSync, AMockTurnReachesItsRoomAndAnotherDeviceReadsTheSameTranscript) {
  test::FakeSync fake;
  apps::testing::RunningEngine e;
  e.env["TESSARIN_EDGE_URL"] = fake.base();
  e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
  e.env["TESSARIN_ORG_ID"] = "org-1";
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript transcript;
  auto w = apps::testing::watch_messages(e, transcript, "chat-1");
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})").substr(0, 1), "{");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, w, apps::testing::replies_settled(1))) << transcript.dump();
  const auto shown = transcript.order.size();
  ASSERT_GE(shown, 2u);

  // The chat reached its room (seeded from the older generation, then
  // joined), and the room acknowledged every batch.
  ASSERT_TRUE(eventually([&] { return !fake.posted_checkpoints("chat-1").empty(); })) << e.engine->err();
  EXPECT_TRUE(eventually([&] { return outbox_rows(e.home.data) == 0; }))
      << outbox_rows(e.home.data) << " rows left: " << fmt::format("{}", fmt::join(outbox_ids(e.home.data), ", "))
      << "\n" << e.engine->err();

  // Another device imports the room's checkpoint and rows into the same
  // transcript.
  {
    test::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
    auto store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    auto host = dochost::DocHost::create({.device_id = "dev-b",
                                          .docs = store,
                                          .edge = dochost::EdgeSettings{fake.base()},
                                          .registry = nullptr,
                                          .standalone = 1,
                                          .executor = runtime.executor(),
                                          .clock = rt::system_clock(),
                                          .sessions = nullptr,
                                          .uploads = nullptr});
    auto rooms = ChatRooms::create(host, ChatRoomsOptions{.base_url = fake.base(),
                                                          .tokens = std::make_shared<test::FixedTokens>("dev-secret-token"),
                                                          .http = &http,
                                                          .registry = nullptr});
    rooms->start();
    auto chat = host->open_chat("chat-1");
    ASSERT_TRUE(chat);
    EXPECT_TRUE(eventually([&] { return message_count(*(*chat)->doc) == shown; }))
        << message_count(*(*chat)->doc) << " of " << shown;
    rt::block_on(runtime, rooms->shutdown());
    rt::block_on(runtime, host->shutdown());
    http.shutdown();
  }

  // A sidecar on the blob route reads back through the engine.
  fake.put_blob("chat-1/tool-9", "tool output kept apart");
  EXPECT_EQ(e.call("FetchToolBlob", R"({"blobRef":"chat-1/tool-9"})"), R"({"text":"tool output kept apart"})");
  EXPECT_EQ(e.call("FetchToolBlob", R"({"blobRef":"no-slash"})"), R"(err: "bad blob ref: no-slash")");
  // A reference never leaves the blob route with the account's token: a
  // namespace of dots is refused, a name of dots stays one segment.
  EXPECT_EQ(e.call("FetchToolBlob", R"({"blobRef":"../chat2"})"), R"(err: "bad blob ref: ../chat2")");
  EXPECT_EQ(e.call("FetchToolBlob", R"({"blobRef":"chat-1?x=1/tool-9"})"), R"(err: "bad blob ref: chat-1?x=1/tool-9")");
  fake.put_blob("chat-1/..", "a name of two dots");  // the service reads the path decoded
  EXPECT_EQ(e.call("FetchToolBlob", R"({"blobRef":"chat-1/.."})"), R"({"text":"a name of two dots"})");

  e.stop();
  for (const auto& seen : fake.http_requests()) {
    if (seen.target.starts_with("/chat2/") || seen.target.starts_with("/blob/")) {
      EXPECT_EQ(seen.authorization, "Bearer dev-secret-token") << seen.target;
    }
  }
  EXPECT_EQ(e.engine->out().find("dev-secret-token"), std::string::npos) << "the token reached a log";
  EXPECT_EQ(e.engine->err().find("dev-secret-token"), std::string::npos) << "the token reached a log";
}

TEST(EngineSync, KilledMidTurnAndRestartedNothingIsLostAndNoBatchGetsANewId) {
  test::FakeSync fake;
  apps::testing::RunningEngine e;
  e.env["TESSARIN_EDGE_URL"] = fake.base();
  e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
  e.env["TESSARIN_ORG_ID"] = "org-1";
  e.env["TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS"] = "60000";
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  // The chat, opened by the window's watch, reaches its room before the turn.
  test::Transcript transcript;
  auto w = apps::testing::watch_messages(e, transcript, "chat-1");
  ASSERT_TRUE(eventually([&] { return !fake.rows("chat-1").empty(); })) << e.engine->err();
  ASSERT_TRUE(eventually([&] { return outbox_rows(e.home.data) == 0; }));

  // The room takes the turn's batches but acknowledges none of them.
  fake.hold_acks(true);
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})").substr(0, 1), "{");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, w, [](const test::Transcript& t) {
    return !t.with_role("user").empty();
  })) << transcript.dump();
  std::set<std::string> before;
  ASSERT_TRUE(eventually([&] {
    before = outbox_ids(e.home.data);
    if (before.empty()) return false;
    std::set<std::string> pushed;
    for (const auto& row : fake.rows("chat-1")) pushed.insert(row.batch_id);
    return std::includes(pushed.begin(), pushed.end(), before.begin(), before.end());
  })) << "the turn's batches never reached the room";
  ::kill(e.engine->pid(), SIGKILL);
  e.engine->wait();
  e.client.reset();

  fake.hold_acks(false);
  e.env.erase("TESSARIN_TEST_PAUSE_AFTER_USER_MESSAGE_MS");
  ASSERT_NO_FATAL_FAILURE(e.start());
  transcript = {};
  w = apps::testing::watch_messages(e, transcript, "chat-1");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, w, apps::testing::replies_settled(1))) << transcript.dump();
  EXPECT_TRUE(eventually([&] { return outbox_rows(e.home.data) == 0; }))
      << outbox_rows(e.home.data) << " rows left: " << fmt::format("{}", fmt::join(outbox_ids(e.home.data), ", "))
      << "\n" << e.engine->err();

  // Each batch reached the room once, under the id it was stored with.
  std::map<std::string, int> rows_of;
  for (const auto& row : fake.rows("chat-1")) ++rows_of[row.batch_id];
  for (const auto& id : before) EXPECT_EQ(rows_of[id], 1) << id;
  for (const auto& [id, n] : rows_of) EXPECT_EQ(n, 1) << id;
  // Only chats have rooms: the registry's own document never joins one.
  EXPECT_EQ(e.engine->err().find("chat=registry1"), std::string::npos);
  EXPECT_EQ(e.engine->out().find("chat=registry1"), std::string::npos);
  e.stop();
}

// Every log file of the engine's data folder, one after the other.
std::string engine_log(const std::filesystem::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "logs", ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The window's copy of the mock's long-output tool part, as JSON text;
// empty while the transcript has none.
std::string long_tool_part(const test::Transcript& t) {
  for (const auto* reply : t.with_role("assistant"))
    for (const auto& part : reply->find("parts")->as_array())
      if (part.find("id") && part.find("id")->as_string() == "mock-long-tool") return json::write(part);
  return {};
}

TEST(EngineSync, ALongToolOutputStaysInItsReplyUntilItsSidecarIsStoredEvenAcrossARestart) {
  test::FakeSync fake;
  apps::testing::RunningEngine e;
  e.env["TESSARIN_EDGE_URL"] = fake.base();
  e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
  e.env["TESSARIN_ORG_ID"] = "org-1";
  e.env["TESSARIN_MOCK_LONG_OUTPUT"] = "1";
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript transcript;
  auto w = apps::testing::watch_messages(e, transcript, "chat-1");
  // The chat is in its room before the turn, so the turn's own reply is
  // what moves the payloads (no seed rebuilds the chat).
  ASSERT_TRUE(eventually([&] { return !fake.rows("chat-1").empty(); })) << e.engine->err();
  // The service takes no sidecar for now.
  fake.answer_status("/blob/", 503, 0);
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})").substr(0, 1), "{");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, w, apps::testing::replies_settled(1))) << transcript.dump();
  auto tried = [&] {
    for (const auto& seen : fake.http_requests())
      if (seen.method == "PUT" && seen.target.starts_with("/blob/chat-1/mock-long-tool")) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return tried(); })) << e.engine->err();
  // Refused: the reply keeps the whole log and the file change.
  auto kept = long_tool_part(transcript);
  EXPECT_NE(kept.find("[64/64] Building"), std::string::npos) << kept;
  EXPECT_NE(kept.find("int unfold();"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("outputRef"), std::string::npos) << kept;
  EXPECT_TRUE(eventually([&] { return engine_log(e.home.data).find("tool sidecar upload rejected") != std::string::npos; }));

  // Killed while the service refuses; the next engine stores the payloads
  // once it takes them, and only then does the reply give them up.
  ::kill(e.engine->pid(), SIGKILL);
  e.engine->wait();
  e.client.reset();
  fake.answer_status("/blob/", 503, -1);
  ASSERT_NO_FATAL_FAILURE(e.start());
  transcript = {};
  w = apps::testing::watch_messages(e, transcript, "chat-1");
  ASSERT_TRUE(apps::testing::watch_until(e, transcript, w, [](const test::Transcript& t) {
    return long_tool_part(t).find("outputRef") != std::string::npos;
  })) << transcript.dump() << "\n" << e.engine->err();
  const auto moved = long_tool_part(transcript);
  EXPECT_NE(moved.find(R"("outputRef":"chat-1/mock-long-tool")"), std::string::npos) << moved;
  EXPECT_NE(moved.find(R"("diffRef":"chat-1/mock-long-tool.diff")"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("[64/64] Building"), std::string::npos) << "only the preview stays: " << moved;
  EXPECT_EQ(moved.find("int unfold();"), std::string::npos) << moved;
  EXPECT_NE(fake.blob("chat-1/mock-long-tool.diff").value_or("").find("int unfold();"), std::string::npos);
  const auto fetched = e.call("FetchToolBlob", R"({"blobRef":"chat-1/mock-long-tool"})");
  EXPECT_NE(fetched.find("[64/64] Building"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("[ 1/64] Building"), std::string::npos) << fetched;
  EXPECT_EQ(engine_log(e.home.data).find("chat2 seed"), std::string::npos) << "moved by a seed, not by the turn";
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
