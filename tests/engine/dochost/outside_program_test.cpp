// The engine program while another program opens its document store
// (docs.sqlite3), reads it or holds it with a write transaction, and closes
// it again, as the sqlite3 shell, a backup or an SQLite browser does: the
// engine keeps its write-ahead log, and every change it answers ok
// afterwards (a rename, a queued message, a new chat) is there after a
// kill -9 and a start. The same when the engine's own readers have met the
// store under a second name in a project (a hard link) first. A link at the
// store's name is refused before anything is opened or made where it leads.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/record_lock.hpp"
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

std::string create_chat(apps::testing::RunningEngine& running, const std::string& chat) {
  return running.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + running.device +
                                    R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})");
}

// The engine started, with chats x and y made.
void start_with_chats_x_and_y(apps::testing::RunningEngine& running) {
  ASSERT_NO_FATAL_FAILURE(running.start());
  ASSERT_EQ(create_chat(running, "chat-x"), R"({"ok":true})");
  ASSERT_EQ(create_chat(running, "chat-y"), R"({"ok":true})");
}

// Changes answered after whatever was done to the store: a rename, a queued
// message and a new chat (z), each there after a kill -9 and a start, with
// chats x and y made before.
void every_change_answered_is_there_after_a_kill(apps::testing::RunningEngine& running) {
  const auto file = test::docs_file(running.home.data);
  ASSERT_EQ(running.call("Mutate", R"({"op":"renameChat","chatId":"chat-x","title":"renamed-after"})"),
            R"({"ok":true})");
  const auto queued = running.call("QueueMessage", R"({"chatId":"chat-x","text":"message-after"})");
  ASSERT_NE(queued.find("\"id\""), std::string::npos) << queued;
  ASSERT_EQ(create_chat(running, "chat-z"), R"({"ok":true})");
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

class OutsideProgram : public ::testing::TestWithParam<OutsideUse> {};

TEST_P(OutsideProgram, EveryChangeAnsweredAfterItsCloseIsThereAfterAKill) {
  apps::testing::RunningEngine running;
  ASSERT_NO_FATAL_FAILURE(start_with_chats_x_and_y(running));

  const auto file = test::docs_file(running.home.data);
  ASSERT_FALSE(file.empty());
  for (const auto& step : GetParam().steps) step(file);
  EXPECT_EQ(deleted_store_files(running.engine->pid()), std::vector<std::string>{});

  every_change_answered_is_there_after_a_kill(running);
}

INSTANTIATE_TEST_SUITE_P(Uses, OutsideProgram,
                         ::testing::Values(OutsideUse{"ReadsTheTables", {read_tables}},
                                           OutsideUse{"HoldsItHalfASecond", {hold_half_a_second}},
                                           OutsideUse{"ReadsThenHolds", {read_tables, hold_half_a_second}}),
                         [](const auto& use) { return std::string(use.param.name); });

// One of the engine's readers meeting a second name of the store in a
// project; the params given the space and its checkout.
struct LinkReader {
  const char* name;
  const char* method;
  const char* link;  // the name in the project
  std::function<std::string(const std::string& checkout)> params;
};

void PrintTo(const LinkReader& reader, std::ostream* out) { *out << reader.name; }

class StoreLinkedInAProject : public ::testing::TestWithParam<LinkReader> {};

TEST_P(StoreLinkedInAProject, ReadingItKeepsTheStoresLocksAndEveryChangeAnsweredAfter) {
  const auto& reader = GetParam();
  apps::testing::RunningEngine running;
  ASSERT_NO_FATAL_FAILURE(start_with_chats_x_and_y(running));
  const auto file = test::docs_file(running.home.data);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(test::holds_store_locks(running.engine->pid(), file)) << "the engine's locks on the store are gone";

  // A hard-link backup or any program linking into the project.
  const auto project = running.home.dir.path() / "project";
  std::filesystem::create_directories(project);
  std::filesystem::create_hard_link(file, project / reader.link);
  ASSERT_EQ(running.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + running.device +
                                       R"(","path":)" + apps::testing::json_quoted(project.string()) + "}"),
            R"({"ok":true})");
  const auto checkout =
      apps::testing::reply_string(running.call("ListWorkspaceDirectory", R"({"spaceId":"s1"})"), "checkoutId");
  ASSERT_FALSE(checkout.empty());

  EXPECT_EQ(running.call(reader.method, reader.params(checkout)), R"(err: "path is inside the engine's data folder")");
  EXPECT_TRUE(test::holds_store_locks(running.engine->pid(), file)) << "the engine's locks on the store are gone";
  read_tables(file);
  EXPECT_EQ(deleted_store_files(running.engine->pid()), std::vector<std::string>{});
  every_change_answered_is_there_after_a_kill(running);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, StoreLinkedInAProject,
    ::testing::Values(
        LinkReader{"ReadWorkspaceFile", "ReadWorkspaceFile", "copy.txt",
                   [](const std::string&) { return std::string(R"({"spaceId":"s1","path":"copy.txt"})"); }},
        LinkReader{"ReadWorkspaceImage", "ReadWorkspaceImage", "pic.png",
                   [](const std::string& checkout) {
                     return R"({"spaceId":"s1","path":"pic.png","expectedCheckoutId":")" + checkout +
                            R"(","offset":0})";
                   }},
        LinkReader{"WriteWorkspaceFile", "WriteWorkspaceFile", "copy.txt",
                   [](const std::string& checkout) {
                     return R"({"spaceId":"s1","path":"copy.txt","text":"mine\n","encoding":"utf8","lineEnding":"lf",)"
                            R"("expectedCheckoutId":")" +
                            checkout + R"(","expectedContentHash":"0"})";
                   }}),
    [](const auto& reader) { return std::string(reader.param.name); });

// What is put at the store's name while the engine is stopped.
struct AtTheName {
  const char* name;
  std::function<void(const std::filesystem::path& store, const std::filesystem::path& elsewhere)> put;
};

void PrintTo(const AtTheName& at, std::ostream* out) { *out << at.name; }

class StoreName : public ::testing::TestWithParam<AtTheName> {};

TEST_P(StoreName, AnythingButAPlainFileIsRefusedAtTheStartAndNothingIsMadeWhereItLeads) {
  apps::testing::RunningEngine running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  const auto file = test::docs_file(running.home.data);
  ASSERT_FALSE(file.empty());
  running.stop();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  const auto elsewhere = running.home.dir.path() / "outside";
  GetParam().put(file, elsewhere);

  apps::testing::EngineProcess engine({}, running.env, running.home.dir.path());
  EXPECT_NE(engine.wait(), 0) << "the engine started";
  EXPECT_NE(engine.err().find("docs.sqlite3"), std::string::npos) << engine.err();
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere, ec))) << "made " << elsewhere;
}

INSTANTIATE_TEST_SUITE_P(
    Start, StoreName,
    ::testing::Values(AtTheName{"ALinkToNothing",
                                [](const auto& store, const auto& elsewhere) {
                                  std::filesystem::create_symlink(elsewhere, store);
                                }},
                      AtTheName{"AFifo", [](const auto& store, const auto&) {
                                  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
                                }}),
    [](const auto& at) { return std::string(at.param.name); });

}  // namespace
}  // namespace tessarin::engine::dochost::testing
