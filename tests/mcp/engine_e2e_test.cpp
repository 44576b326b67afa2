// The bridge against the real engine: an agent's chat links, lists and
// unlinks its pull requests through `tessarin-engine mcp`, and the window's
// WatchSidebarPreferences shows what the agent did.
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/mcp_bridge_process.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

struct McpWithEngine : ::testing::Test {
  test::TempDir home;
  std::filesystem::path data = home.path() / ".tessarin";
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::uint16_t port = 0;
  std::uint64_t next_id = 10;
  std::string device;

  void SetUp() override {
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   test::engine_environment(home.path()), home.path() / "engine.out",
                                                   home.path() / "engine.err");
    auto bound = engine->wait_for_port();
    ASSERT_TRUE(bound) << engine->out() << engine->err();
    port = *bound;
    window = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, next_id);
    device = test::engine_file_text(data / "device-id");
  }
  void TearDown() override {
    if (window) window->send(next_id++, "StopEngine", "null");
    if (engine) EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
  }

  std::unique_ptr<test::McpBridgeProcess> bridge(const std::string& chat) {
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TESSARIN_IPC_PORT", std::to_string(port)},
                                              {"TESSARIN_CHAT_ID", chat}};
    auto p = std::make_unique<test::McpBridgeProcess>(test::built_program("tessarin-engine"), env,
                                                      home.path() / ("bridge-" + chat + ".err"));
    EXPECT_TRUE(p->started());
    return p;
  }
  // One tools/call; its result's structured content, or the error text.
  std::string tool(test::McpBridgeProcess& p, std::string_view name, std::string_view arguments) {
    auto id = next_id++;
    p.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(name) + R"(","arguments":)" + std::string(arguments) + "}}");
    auto line = p.read_line();
    if (!line) return "no reply";
    auto reply = json::parse(*line);
    const json::Value* result = reply->find("result");
    if (!result) return *line;
    if (result->find("isError")->as_bool()) return "error: " + result->find("content")->as_array()[0].find("text")->as_string();
    return json::write(*result->find("structuredContent"));
  }
  // list_pull_requests until it gives `expect`: the engine publishes a
  // change to its sidebar preferences after the Mutate that made it returns.
  std::string listed_once(test::McpBridgeProcess& p, const std::string& expect) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = tool(p, "list_pull_requests", "{}");
      if (got == expect) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  void create_chat(const std::string& chat) {
    ASSERT_EQ(window->call(next_id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                               R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
};

TEST_F(McpWithEngine, AnAgentLinksListsAndUnlinksItsPullRequests) {
  create_chat("chat-a");
  create_chat("chat-b");
  auto a = bridge("chat-a");
  auto b = bridge("chat-b");
  const std::string url = "https://github.com/octo/repo/pull/7";

  EXPECT_EQ(tool(*a, "list_pull_requests", "{}"), R"({"pullRequests":[]})");
  const std::string linked = R"({"pullRequests":[{"url":")" + url + R"(","source":"agent","state":null,"title":null}]})";
  EXPECT_EQ(tool(*a, "link_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  EXPECT_EQ(listed_once(*a, linked), linked);
  // Another chat's agent does not see it.
  EXPECT_EQ(tool(*b, "list_pull_requests", "{}"), R"({"pullRequests":[]})");

  // The window sees the agent's link.
  auto watch = next_id++;
  window->send(watch, "WatchSidebarPreferences", "{}");
  auto item = window->next_item(watch);
  ASSERT_TRUE(item.find("pullRequests")) << json::write(item);
  const auto& links = item.find("pullRequests")->as_array();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].find("sessionId")->as_string(), "chat-a");
  EXPECT_EQ(links[0].find("source")->as_string(), "agent");

  EXPECT_EQ(tool(*a, "unlink_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  EXPECT_EQ(listed_once(*a, R"({"pullRequests":[]})"), R"({"pullRequests":[]})");
  EXPECT_EQ(tool(*a, "link_pull_request", R"({"url":")" + url + R"("})"), R"({"url":")" + url + R"("})");
  EXPECT_EQ(listed_once(*a, linked), linked);

  // The engine's refusal reaches the agent with the method name in front.
  auto refused = tool(*a, "link_pull_request", R"({"url":"not a url"})");
  EXPECT_TRUE(refused.starts_with("error: Mutate: ")) << refused;
  EXPECT_TRUE(refused.ends_with("Not a GitHub pull request URL")) << refused;
}

}  // namespace
}  // namespace tessarin::mcp
