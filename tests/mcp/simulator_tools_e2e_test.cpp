// The simulator tools against the real engine running the fake device hub,
// through the bridge driven by the MCP client SDK (skipped when it is not
// installed): refused while the hub is off, then while agent access is off;
// with both on, a list, an open, a screenshot as an image item and a close.
// The engine records what the agent opened, for the window to follow.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/captured_run.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/fake_device_hub.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

void script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(McpSimulatorTools, TheClientSdkListsOpensLooksAtAndClosesADevice) {
  const std::filesystem::path clients = MCP_CLIENTS_DIR;
  NEED_INSTALLED(
      test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
  test::TempDir home;
  const auto data = home.path() / ".tessarin";
  const auto adapters = home.path() / "adapters";
  const auto hub_dir = home.path() / "hub";
  const auto sdk = home.path() / "sdk";
  test::install_fake_hub(adapters);
  std::filesystem::create_directories(hub_dir);
  std::ofstream(hub_dir / "devices.json") << "{}";
  script(sdk / "platform-tools/adb", "exit 0\n");
  script(sdk / "cmdline-tools/latest/bin/avdmanager", "exit 0\n");
  script(sdk / "emulator/emulator", "[ \"$1\" = -list-avds ] && echo Tablet_API_34\nexit 0\n");

  auto env = test::engine_environment(home.path());
  env["TESSARIN_ADAPTERS_DIR"] = adapters.string();
  env["FAKE_HUB_DIR"] = hub_dir.string();
  env["ANDROID_HOME"] = sdk.string();
  env["TESSARIN_NO_LOGIN_SHELL"] = "1";
  test::EngineProcess engine(test::built_program("tessarin-engine"), {}, env, home.path() / "engine.out",
                             home.path() / "engine.err");
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();
  std::uint64_t id = 10;
  auto window = test::connect_when_ready(*port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);

  const std::filesystem::path check = std::filesystem::path(MCP_SDK_CHECK).parent_path() / "simulator_check.mjs";
  auto step = [&](const std::string& name) {
    return test::run_captured({test::find_program("node").value_or("node"), check.string(), clients.string(),
                               test::built_program("tessarin-engine"), "c1", name},
                              {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                               {"TESSARIN_IPC_PORT", std::to_string(*port)}},
                              std::nullopt, std::chrono::seconds(120));
  };
  auto off = step("off");
  EXPECT_EQ(off.out, "ok\n");
  ASSERT_TRUE(window->call(id++, "ConfigureSimulators", R"({"enabled":true})").starts_with(R"({"settings":)"));
  auto no_access = step("noaccess");
  EXPECT_EQ(no_access.out, "ok\n");
  ASSERT_TRUE(window->call(id++, "ConfigureSimulators", R"({"agentAccess":true})").starts_with(R"({"settings":)"));
  auto on = step("on");
  EXPECT_EQ(on.out, "ok\n") << engine.err();
  auto status = json::parse(window->call(id++, "SimulatorsStatus", "null"));
  ASSERT_TRUE(status && status->find("agentOpened"));
  EXPECT_EQ(json::write(*status->find("agentOpened")),
            R"({"deviceId":"emulator-5556","platform":"android","caller":"c1","seq":1})");
  // The bridge sent each call as an agent's, with the chat as the opener.
  auto requests = test::engine_file_text(hub_dir / "requests.jsonl");
  EXPECT_NE(requests.find(R"("url":"/api/devices/boot")"), std::string::npos);
  EXPECT_NE(requests.find(R"("url":"/vendor/serve-emu/api/screenshot?device=emulator-5556")"), std::string::npos);
  EXPECT_NE(requests.find(R"("url":"/api/devices/shutdown")"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::mcp
