// Real Claude Code, started by the engine for a chat that approves its
// tools, calls the engine's MCP tools link_pull_request, read_chat and create_chat through
// `tessarin-engine mcp`. The Messages API is the fake of tests/harness/claude:
// it answers the request that lists the tool with a call of it, then text.
// Skipped when Claude Code or node is not installed (scripts/setup installs
// the pinned program into the build folder).
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "harness/claude/fake_messages_api.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"
#include "support/offline_claude_code.hpp"

namespace tessarin::mcp {
namespace {

using harness::claude::testing::FakeMessagesApi;

// The engine with Claude Code pointed at the fake Messages API, a window
// client, and the chat "chat-cc" whose agent is Claude Code.
struct McpClaudeCode : ::testing::Test {
  FakeMessagesApi api;
  test::TempDir home;
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::uint64_t id = 10;
  std::string device;
  test::Transcript transcript;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file(CLAUDE_CODE_PROGRAM, "Claude Code"));
    NEED_INSTALLED(test::missing_command("node"));
    auto env = test::engine_environment(home.path());
    test::use_offline_claude_code(env, CLAUDE_CODE_PROGRAM, api.base_url());
    env["CLAUDE_CONFIG_DIR"] = (home.path() / ".claude").string();
    // The program's tool search would hold MCP tools back behind a search
    // step; listed directly, the scripted reply can call the tool at once.
    env["ENABLE_TOOL_SEARCH"] = "false";
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   env, home.path() / "engine.out", home.path() / "engine.out");
    auto port = engine->wait_for_port();
    ASSERT_TRUE(port) << engine->out();
    const auto data = home.path() / ".tessarin";
    window = test::connect_when_ready(*port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    device = test::engine_file_text(data / "device-id");
  }
  void TearDown() override {
    if (!window) return;
    window->send(id++, "StopEngine", "null");
    EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
  }

  void create_chat(const std::string& chat, const std::string& harness, const std::string& sandbox) {
    ASSERT_EQ(window->call(id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":")" +
                               home.path().string() + R"(","config":{"harness":")" + harness + R"(","sandbox":")" +
                               sandbox + R"("}})"),
              R"({"ok":true})");
  }
  // Sends `text` to chat-cc and follows its transcript until the reply
  // after the tool call has settled.
  void run_agent(const std::string& text) {
    create_chat("chat-cc", "claude-code", "danger-full-access");
    auto watch = id++;
    window->send(watch, "WatchDocMessages", R"({"chatId":"chat-cc"})");
    transcript.apply(window->next_item(watch));
    ASSERT_EQ(window->call(id++, "QueueMessage", R"({"chatId":"chat-cc","text":")" + text + R"("})").substr(0, 1), "{");
    auto settled = [](const test::Transcript& t) {
      auto replies = t.with_role("assistant");
      return !replies.empty() && test::Transcript::status(*replies.back()) != "streaming" &&
             test::Transcript::text_of(*replies.back()).find("Hello from the fake API.") != std::string::npos;
    };
    while (!settled(transcript)) {
      auto item = window->next_item(watch, std::chrono::seconds(60));
      ASSERT_FALSE(item.is_null()) << transcript.dump() << "\n" << engine->out();
      transcript.apply(item);
    }
  }
};

TEST_F(McpClaudeCode, AnAgentLinksAPullRequestThroughTheBridge) {
  const std::string url = "https://github.com/octo/repo/pull/42";
  api.push(FakeMessagesApi::tool_use("mcp__tessarin__link_pull_request", R"({"url":")" + url + R"("})"));
  run_agent("link the pull request");
  if (HasFatalFailure()) return;

  // The fake calls the tool only for a request that lists it; the next
  // request carries the tool's result.
  auto bodies = api.bodies();
  ASSERT_GE(bodies.size(), 2u);
  const auto result_at = bodies.back().find(R"("type":"tool_result")");
  ASSERT_NE(result_at, std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find(url, result_at), std::string::npos) << bodies.back();
  EXPECT_EQ(bodies.back().find(R"("is_error":true)"), std::string::npos) << bodies.back();
  // The tool's result stands in the transcript.
  const std::string dump = transcript.dump();
  EXPECT_NE(dump.find("link_pull_request"), std::string::npos) << dump;
  EXPECT_NE(dump.find(url), std::string::npos) << dump;
  // And the window sees the agent's link.
  auto prefs = id++;
  window->send(prefs, "WatchSidebarPreferences", "{}");
  auto item = window->next_item(prefs);
  ASSERT_TRUE(item.find("pullRequests")) << json::write(item);
  const auto& links = item.find("pullRequests")->as_array();
  ASSERT_EQ(links.size(), 1u) << json::write(item);
  EXPECT_EQ(links[0].find("url")->as_string(), url);
  EXPECT_EQ(links[0].find("sessionId")->as_string(), "chat-cc");
  EXPECT_EQ(links[0].find("source")->as_string(), "agent");
}

TEST_F(McpClaudeCode, AnAgentReadsAnotherChatThroughTheBridge) {
  // The other chat: one turn of the mock agent.
  create_chat("chat-notes", "mock", "workspace-write");
  auto watch = id++;
  window->send(watch, "WatchDocMessages", R"({"chatId":"chat-notes"})");
  test::Transcript notes;
  notes.apply(window->next_item(watch));
  auto queued = window->call(id++, "QueueCommand",
                             R"({"chatId":"chat-notes","command":{"kind":"run","messageId":"m-plum","request":{"prompt":"remember the plum","cwd":)" +
                                 json::write(json::Value(home.path().string())) +
                                 R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  while (notes.with_role("assistant").empty() ||
         test::Transcript::status(*notes.with_role("assistant").back()) == "streaming") {
    auto item = window->next_item(watch, std::chrono::seconds(60));
    ASSERT_FALSE(item.is_null()) << notes.dump();
    notes.apply(item);
  }
  window->cancel(watch);

  api.push(FakeMessagesApi::tool_use("mcp__tessarin__read_chat", R"({"chat":"chat-notes"})"));
  run_agent("read the notes chat");
  if (HasFatalFailure()) return;
  auto bodies = api.bodies();
  ASSERT_GE(bodies.size(), 2u);
  const auto result_at = bodies.back().find(R"("type":"tool_result")");
  ASSERT_NE(result_at, std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find("remember the plum", result_at), std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find("chat-notes", result_at), std::string::npos) << bodies.back();
  EXPECT_EQ(bodies.back().find(R"("is_error":true)"), std::string::npos) << bodies.back();
  const std::string dump = transcript.dump();
  EXPECT_NE(dump.find("read_chat"), std::string::npos) << dump;
  // The chat keeps the tool's output apart from its transcript: the part
  // stands resolved and without error, and the output reached the model.
  EXPECT_NE(dump.find(R"("isError":false,"resolved":true)"), std::string::npos) << dump;
}

TEST_F(McpClaudeCode, AnAgentDelegatesToAMockChatAndReadsItsReply) {
  api.push(FakeMessagesApi::tool_use("mcp__tessarin__create_chat",
                                     R"({"harness":"mock","prompt":"name a fruit","wait":true,"timeout_secs":120})"));
  run_agent("delegate it");
  if (HasFatalFailure()) return;
  // The request after the call carries the tool's result: the child's turn
  // with the mock's reply.
  auto bodies = api.bodies();
  ASSERT_GE(bodies.size(), 2u);
  const std::string& last = bodies.back();
  const auto result_at = last.find(R"("type":"tool_result")");
  ASSERT_NE(result_at, std::string::npos) << last;
  EXPECT_EQ(last.find(R"("is_error":true)"), std::string::npos) << last;
  const auto turn_at = last.find("turn", result_at);
  ASSERT_NE(turn_at, std::string::npos) << last;
  EXPECT_NE(last.find("completed", turn_at), std::string::npos) << last;
  EXPECT_NE(last.find("replies", turn_at), std::string::npos) << last;
  EXPECT_NE(last.find("Mock harness reporting in.", turn_at), std::string::npos) << "the child's reply: " << last;
}

}  // namespace
}  // namespace tessarin::mcp
