// What a paired device holding drive but not workspace may create, through
// the real engine program with the link's Python peer as the device: a chat
// in the folder of a space this computer holds, no wider than
// workspace-write; a chat at "/" or one with full access needs workspace,
// and once the device holds it both are made.
#include <filesystem>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "paired_python_device.hpp"

namespace tessarin::engine::remote_access {
namespace {

std::string create_chat(int id, std::string_view chat, const std::string& device, std::string_view members,
                        std::string_view sandbox) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"Mutate","params":{"op":"createChat","chatId":")" +
         std::string(chat) + R"(","deviceId":")" + device + "\"," + std::string(members) +
         R"(,"config":{"harness":"mock","sandbox":")" + std::string(sandbox) + R"("}}})";
}

TEST(DriveScopeE2e, ChatsOfADriveDeviceStayInTheSpacesOfThisComputer) {
  apps::testing::RunningEngine e;
  e.start();
  ASSERT_TRUE(e.client);
  const auto project = e.home.dir.path() / "project";
  std::filesystem::create_directories(project);
  const std::string folder = json::write(json::Value(project.string()));
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":)" +
                                 folder + "}"),
            R"({"ok":true})");

  auto device = testing::pair_python_device(e, R"(["observe","drive"])");
  ASSERT_TRUE(device);
  const std::string refused = R"("err":"forbidden: Mutate createChat needs the workspace scope"})";
  auto drive = testing::session_replies(
      *device, {create_chat(1, "in-space", e.device, R"("spaceId":"s1","cwd":)" + folder, "workspace-write"),
                create_chat(2, "by-space", e.device, R"("spaceId":"s1")", "read-only"),
                create_chat(3, "at-root", e.device, R"("cwd":"/")", "workspace-write"),
                create_chat(4, "root-in-space", e.device, R"("spaceId":"s1","cwd":"/")", "workspace-write"),
                create_chat(5, "full-access", e.device, R"("spaceId":"s1","cwd":)" + folder, "danger-full-access"),
                create_chat(6, "escape", e.device, R"("cwd":)" + json::write(json::Value(project.string() + "/..")),
                            "workspace-write"),
                create_chat(7, "home", e.device, R"("cwd":"~")", "workspace-write")});
  EXPECT_TRUE(drive["1"].starts_with(R"({"id":1,"ok":)")) << drive["1"];
  EXPECT_TRUE(drive["2"].starts_with(R"({"id":2,"ok":)")) << drive["2"];
  for (std::string id : {"3", "4", "5", "6", "7"}) EXPECT_EQ(drive[id], R"({"id":)" + id + "," + refused) << id;

  // With workspace the same calls go through.
  EXPECT_NE(e.call("UpdatePairedDevice", R"({"deviceId":")" + device->device_id +
                                             R"(","scopes":["observe","drive","workspace"]})")
                .find(R"("workspace")"),
            std::string::npos);
  auto workspace = testing::session_replies(
      *device, {create_chat(3, "at-root", e.device, R"("cwd":"/")", "workspace-write"),
                create_chat(5, "full-access", e.device, R"("spaceId":"s1","cwd":)" + folder, "danger-full-access")});
  EXPECT_TRUE(workspace["3"].starts_with(R"({"id":3,"ok":)")) << workspace["3"];
  EXPECT_TRUE(workspace["5"].starts_with(R"({"id":5,"ok":)")) << workspace["5"];

  // The refused chats were never made; the others were.
  const std::uint64_t watch = 901;
  e.client->send(watch, "WatchChats", "null");
  const auto chats = json::write(e.client->next_item(watch));
  for (std::string_view made : {"in-space", "by-space", "at-root", "full-access"})
    EXPECT_NE(chats.find("\"" + std::string(made) + "\""), std::string::npos) << made << " " << chats;
  for (std::string_view never : {"root-in-space", "escape", "home"})
    EXPECT_EQ(chats.find("\"" + std::string(never) + "\""), std::string::npos) << never << " " << chats;
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::remote_access
