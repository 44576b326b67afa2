// The engine program while another program opens its document store
// (docs.sqlite3), reads it or holds it with a write transaction, and closes
// it again, as the sqlite3 shell, a backup or an SQLite browser does: the
// engine keeps its write-ahead log, and every change it answers ok
// afterwards (a rename, a queued message, a new chat) is there after a
// kill -9 and a start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/sqlite_integrity.hpp"
#include "support/store_file.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

// The store's files the engine still has open although they were deleted.
std::vector<std::string> deleted_store_files(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), read_ec).string();
    if (!read_ec && target.find("docs.sqlite3") != std::string::npos && target.ends_with(" (deleted)"))
      out.push_back(target);
  }
  return out;
}

void read_tables(const std::filesystem::path& file) {
  EXPECT_EQ(test::run_sql(file, "SELECT name FROM sqlite_master WHERE type='table'"), "");
}

// Taken, held for half a second, let go.
void hold_half_a_second(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 20000);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

struct OutsideUse {
  const char* name;
  std::vector<std::function<void(const std::filesystem::path&)>> steps;
};

void PrintTo(const OutsideUse& use, std::ostream* out) { *out << use.name; }

class OutsideProgram : public ::testing::TestWithParam<OutsideUse> {};

TEST_P(OutsideProgram, EveryChangeAnsweredAfterItsCloseIsThereAfterAKill) {
  apps::testing::RunningEngine running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  const auto create = [&](const std::string& chat) {
    return running.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + running.device +
                                      R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})");
  };
  ASSERT_EQ(create("chat-x"), R"({"ok":true})");
  ASSERT_EQ(create("chat-y"), R"({"ok":true})");

  const auto file = test::docs_file(running.home.data);
  ASSERT_FALSE(file.empty());
  for (const auto& step : GetParam().steps) step(file);
  EXPECT_EQ(deleted_store_files(running.engine->pid()), std::vector<std::string>{});

  ASSERT_EQ(running.call("Mutate", R"({"op":"renameChat","chatId":"chat-x","title":"renamed-after"})"),
            R"({"ok":true})");
  const auto queued = running.call("QueueMessage", R"({"chatId":"chat-x","text":"message-after"})");
  ASSERT_NE(queued.find("\"id\""), std::string::npos) << queued;
  ASSERT_EQ(create("chat-z"), R"({"ok":true})");
  EXPECT_EQ(deleted_store_files(running.engine->pid()), std::vector<std::string>{});
  ::kill(running.engine->pid(), SIGKILL);
  running.engine->wait();
  running.client.reset();
  EXPECT_EQ(test::integrity_check(file), "ok");

  ASSERT_NO_FATAL_FAILURE(running.start());
  auto& c = *running.client;
  const auto listed = running.next_id++;
  c.send(listed, "WatchChats", "null");
  const auto chats = json::write(c.next_item(listed));
  for (const char* there : {R"("chat-x")", R"("chat-y")", R"("chat-z")", R"("renamed-after")"})
    EXPECT_NE(chats.find(there), std::string::npos) << there << " is gone: " << chats;
  std::string messages;
  // Queued, or delivered into the transcript (a delivery the kill cut goes
  // on at the start).
  EXPECT_TRUE(test::eventually([&] {
    messages = apps::testing::queue_and_transcript(c, running.next_id, "chat-x");
    return messages.find("message-after") != std::string::npos;
  })) << "the acknowledged message is gone: " << messages;
}

INSTANTIATE_TEST_SUITE_P(Uses, OutsideProgram,
                         ::testing::Values(OutsideUse{"ReadsTheTables", {read_tables}},
                                           OutsideUse{"HoldsItHalfASecond", {hold_half_a_second}},
                                           OutsideUse{"ReadsThenHolds", {read_tables, hold_half_a_second}}),
                         [](const auto& use) { return std::string(use.param.name); });

}  // namespace
}  // namespace tessarin::engine::dochost::testing
