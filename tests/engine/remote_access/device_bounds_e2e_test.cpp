// What a paired device holding drive but not workspace may do to chats,
// through the real engine program with the link's Python peer as the
// device: it narrows a chat's config but widens none; its run commands stay
// in their chat's folder and project, ask first where the chat does and get
// no wider sandbox; and its work into a chat that does not exist makes
// nothing. With workspace the same runs and configs go through; work into a
// missing chat stays the window's.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "paired_python_device.hpp"

namespace tessarin::engine::remote_access {
namespace {

std::string envelope(int id, std::string_view method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" + params + "}";
}

std::string refused(int id, std::string_view text) {
  return R"({"id":)" + std::to_string(id) + R"(,"err":)" + json::write(json::Value(text)) + "}";
}

std::string config(std::string_view chat, std::string_view sandbox) {
  return R"({"op":"setChatConfig","chatId":")" + std::string(chat) + R"(","config":{"harness":"mock","sandbox":")" +
         std::string(sandbox) + R"("}})";
}

std::string run(std::string_view chat, const std::string& request) {
  return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"run","messageId":"m-)" + std::string(chat) +
         R"(","request":{"prompt":"hi","harness":"mock",)" + request + "}}}";
}

TEST(DeviceBoundsE2e, ADriveDeviceWidensNoChatAndRunsOnlyInsideItsChatsBounds) {
  apps::testing::RunningEngine e;
  e.start();
  ASSERT_TRUE(e.client);
  const auto project = e.home.dir.path() / "project";
  std::filesystem::create_directories(project);
  const std::string folder = json::write(json::Value(project.string()));
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":)" +
                                 folder + "}"),
            R"({"ok":true})");
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + e.device +
                                 R"(","spaceId":"s1","cwd":)" + folder +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");

  auto device = testing::pair_python_device(e, R"(["observe","drive"])");
  ASSERT_TRUE(device);
  const std::string widen = "forbidden: Mutate setChatConfig needs the workspace scope";
  const std::string wider_run = "forbidden: QueueCommand needs the workspace scope";
  const std::string missing(api::missing_chat_text);
  const std::string cwd = R"("cwd":)" + folder;
  auto drive = testing::session_replies(
      *device,
      {envelope(1, "Mutate", config("c1", "danger-full-access")),
       envelope(2, "Mutate", config("ghost", "read-only")),
       envelope(3, "QueueCommand", run("c1", R"("cwd":"/","sandbox":"workspace-write")")),
       envelope(4, "QueueCommand", run("c1", cwd + R"(,"sandbox":"workspace-write","autoApprove":true)")),
       envelope(5, "QueueCommand",
                run("c1", cwd + R"(,"sandbox":"workspace-write","worktree":{"repoPath":"/tmp","base":"HEAD"})")),
       envelope(6, "QueueCommand", run("c1", cwd + R"(,"sandbox":"danger-full-access")")),
       envelope(7, "QueueCommand", run("ghost", R"("cwd":"/","sandbox":"danger-full-access")")),
       envelope(8, "QueueMessage", R"({"chatId":"ghost-2","text":"hi"})"),
       envelope(9, "Mutate", config("c1", "read-only"))});
  EXPECT_EQ(drive["1"], refused(1, widen));
  EXPECT_EQ(drive["2"], refused(2, missing));
  EXPECT_EQ(drive["3"], refused(3, api::run_folder_outside_text("c1", "/")));
  EXPECT_EQ(drive["4"], refused(4, api::auto_approve_text("c1")));
  EXPECT_EQ(drive["5"], refused(5, api::worktree_repo_outside_text("/tmp")));
  EXPECT_EQ(drive["6"], refused(6, wider_run));
  EXPECT_EQ(drive["7"], refused(7, missing));
  EXPECT_EQ(drive["8"], refused(8, missing));
  EXPECT_EQ(drive["9"], R"({"id":9,"ok":{"ok":true}})");

  // With workspace, the config widens and a run goes where the device says;
  // work into a missing chat is still the window's alone.
  EXPECT_NE(e.call("UpdatePairedDevice", R"({"deviceId":")" + device->device_id +
                                             R"(","scopes":["observe","drive","workspace"]})")
                .find(R"("workspace")"),
            std::string::npos);
  auto workspace = testing::session_replies(
      *device, {envelope(1, "Mutate", config("c1", "danger-full-access")),
                envelope(7, "QueueCommand", run("ghost", R"("cwd":"/","sandbox":"danger-full-access")"))});
  EXPECT_EQ(workspace["1"], R"({"id":1,"ok":{"ok":true}})");
  EXPECT_EQ(workspace["7"], refused(7, missing));

  // No chat was made for the missing ids, and no space at "/".
  const std::uint64_t watch = 901;
  e.client->send(watch, "WatchChats", "null");
  const auto chats = json::write(e.client->next_item(watch));
  for (std::string_view never : {"ghost", "ghost-2"})
    EXPECT_EQ(chats.find("\"" + std::string(never) + "\""), std::string::npos) << never << " " << chats;
  e.client->send(watch + 1, "WatchSpaces", "null");
  const auto spaces = json::write(e.client->next_item(watch + 1));
  EXPECT_EQ(spaces.find(R"("path":"/")"), std::string::npos) << spaces;
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::remote_access
