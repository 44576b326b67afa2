// Signing in moves the engine to the account's own stores; the chats made
// before sign-in stay in the local profile until the account imports them.
#include <gtest/gtest.h>

#include "api/replies/local_import.hpp"
#include "base/json/codec.hpp"
#include "engine_process.hpp"
#include "support/git_repo.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

class LocalImportEndToEnd : public ::testing::Test, protected testing::RunningEngine {};

TEST_F(LocalImportEndToEnd, ChatsMadeBeforeSignInAreImportedIntoTheAccountOnce) {
  start();
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"chat-before","deviceId":")" + device +
                               R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  EXPECT_EQ(call("LocalImportStatus", "null"), R"(err: "local import requires a synced workspace")");
  stop();

  // A stored sign-in session makes the next run a synced one.
  ::tessarin::test::write_file(home.data / "session.json",
                               R"({"refreshToken":"r","user":{"id":"user-1","email":"u@example.com"},"orgId":"org-1"})");
  start();
  EXPECT_NE(call("EngineInfo", "null").find(R"("workspaceScope":"synced")"), std::string::npos);
  EXPECT_EQ(call("LocalImportStatus", "null"), R"({"availableChats":1,"availableSpaces":0,"importedBefore":false})");

  auto stream = next_id++;
  client->send(stream, "ImportLocalWorkspace", "null");
  EXPECT_EQ(json::write(client->next_item(stream)), R"({"kind":"start","chats":1,"spaces":0})");
  auto chat = json::read<api::LocalImportProgress>(client->next_item(stream));
  ASSERT_TRUE(chat && std::holds_alternative<api::local_import::Chat>(*chat));
  EXPECT_EQ(std::get<api::local_import::Chat>(*chat).chat_id, "chat-before");
  auto summary = json::read<api::LocalImportProgress>(client->next_item(stream));
  ASSERT_TRUE(summary && std::holds_alternative<api::local_import::Summary>(*summary));
  const auto& counts = std::get<api::local_import::Summary>(*summary);
  EXPECT_EQ(counts.imported_chats, 1u);
  EXPECT_TRUE(counts.errors.empty()) << counts.errors.front();

  EXPECT_EQ(call("LocalImportStatus", "null"), R"({"availableChats":0,"availableSpaces":0,"importedBefore":true})");
  stop();

  // The local profile keeps its own store; the account's is beside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(home.data / "profiles" / "local" / "docs.sqlite3"));
  std::size_t stores = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data / "profiles"))
    stores += std::filesystem::is_regular_file(entry.path() / "docs.sqlite3");
  EXPECT_EQ(stores, 2u);
}

}  // namespace
}  // namespace tessarin::apps
