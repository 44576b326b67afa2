// Real MCP clients against `tessarin-engine mcp`: the MCP client SDK and the
// inspector CLI, pinned in scripts/agents/mcp-clients and installed into the
// build folder by scripts/setup. Skipped, with a message, when they are not
// installed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/child_process.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;

const std::filesystem::path clients = MCP_CLIENTS_DIR;

// Runs `args` in `cwd` with exactly `env`; its exit status and its output.
std::pair<int, std::string> run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                const std::filesystem::path& out, const std::filesystem::path& cwd = "/") {
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, "cannot start " + owned[0]};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.str()};
}

struct McpClients : ::testing::Test {
  test::TempDir home;
  FakeEngine engine;
  void SetUp() override {
    if (!std::filesystem::exists(clients / "node_modules/@modelcontextprotocol/sdk/package.json"))
      GTEST_SKIP() << "the MCP client SDK is not installed in " << clients << " (scripts/setup installs it)";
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
  auto [status, out] = run({"node", std::string(MCP_SDK_CHECK), clients.string(), test::built_program("tessarin-engine")},
                           env(), home.path() / "sdk.out");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(McpClients, TheInspectorCliListsAndCallsTools) {
  // The CLI finds its own package.json from the folder it runs in.
  const auto build = clients / "node_modules/@modelcontextprotocol/inspector-cli/build";
  const std::string cli = (build / "index.js").string();
  const std::string program = test::built_program("tessarin-engine");
  auto [status, out] = run({"node", cli, program, "mcp", "--method", "tools/list"}, env({{"TESSARIN_CHAT_ID", "c1"}}),
                           home.path() / "list.out", build);
  ASSERT_EQ(status, 0) << out;
  auto listed = json::parse(out);
  ASSERT_TRUE(listed) << out;
  ASSERT_TRUE(listed->find("tools"));
  EXPECT_EQ(listed->find("tools")->as_array().size(), 20u);

  auto [called, result] = run({"node", cli, program, "mcp", "--method", "tools/call", "--tool-name",
                               "list_pull_requests"},
                              env({{"TESSARIN_CHAT_ID", "c1"}}), home.path() / "call.out", build);
  ASSERT_EQ(called, 0) << result;
  EXPECT_NE(result.find("https://github.com/o/r/pull/1"), std::string::npos) << result;
}

}  // namespace
}  // namespace tessarin::mcp
