// Real MCP clients against `tessarin-engine mcp`: the MCP client SDK and the
// inspector CLI, pinned in scripts/agents/mcp-clients and installed into the
// build folder by scripts/setup. Skipped, with a message, when they are not
// installed.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/captured_run.hpp"
#include "support/child_process.hpp"
#include "support/fake_engine.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;

const std::filesystem::path clients = MCP_CLIENTS_DIR;

std::string node() { return test::find_program("node").value_or("node"); }

struct McpClients : ::testing::Test {
  test::TempDir home;
  FakeEngine engine;
  void SetUp() override {
    NEED_INSTALLED(
        test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
    engine.answer("WatchSidebarPreferences",
                  FakeEngine::Items{{*json::parse(R"({"synced":true,"initialized":true,"pullRequests":[)"
                                                  R"({"sessionId":"c1","url":"https://github.com/o/r/pull/1","source":"agent","linkedAtMs":1}]})")}});
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {{"HOME", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"TESSARIN_IPC_PORT", std::to_string(engine.port())},
                                               {"TESSARIN_IPC_TOKEN", engine.token()}};
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
  }
};

TEST_F(McpClients, TheClientSdkSpeaksWithTheBridge) {
  auto run = test::run_captured({node(), std::string(MCP_SDK_CHECK), clients.string(), test::built_program("tessarin-engine")},
                                env());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

TEST_F(McpClients, TheInspectorCliListsAndCallsTools) {
  // The CLI finds its own package.json from the folder it runs in.
  const auto build = clients / "node_modules/@modelcontextprotocol/inspector-cli/build";
  const std::string cli = (build / "index.js").string();
  NEED_INSTALLED(test::missing_file(cli, "the MCP inspector CLI"));
  const std::string program = test::built_program("tessarin-engine");
  auto list = test::run_captured({node(), cli, program, "mcp", "--method", "tools/list"}, env({{"TESSARIN_CHAT_ID", "c1"}}),
                                 std::nullopt, std::chrono::seconds(60), true, build.string());
  ASSERT_EQ(list.exit_code, 0) << list.out;
  auto listed = json::parse(list.out);
  ASSERT_TRUE(listed) << list.out;
  ASSERT_TRUE(listed->find("tools"));
  // The chat tools, show_visual, desktop, the design, HTML and simulator
  // tools, the automation tools outside a run, the mesh and the pull-request
  // tools.
  EXPECT_EQ(listed->find("tools")->as_array().size(), 39u);

  auto call = test::run_captured({node(), cli, program, "mcp", "--method", "tools/call", "--tool-name",
                                  "list_pull_requests"},
                                 env({{"TESSARIN_CHAT_ID", "c1"}}), std::nullopt, std::chrono::seconds(60), true,
                                 build.string());
  ASSERT_EQ(call.exit_code, 0) << call.out;
  EXPECT_NE(call.out.find("https://github.com/o/r/pull/1"), std::string::npos) << call.out;
}

}  // namespace
}  // namespace tessarin::mcp
