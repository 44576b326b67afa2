// An agent session's credential over the real engine: the engine hands the
// session's MCP server (here the scripted Codex program's) a credential of
// its own, never the window's token; with it the window's switches are
// refused and left as they were, a bridge started by hand with another
// chat's id still acts as the credential's chat, and once the session ends
// the credential opens nothing. The window's token keeps working throughout.
// A bridge given a credential file uses that credential alone: junk, a
// missing file, a chat archived or deleted (which ends its session and its
// credential at once) and an engine restarted since all fail its calls, and
// none falls back to the window's token in the data folder.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/fake_quindesk.hpp"
#include "support/mcp_bridge_process.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view chat = "chat-cred";

// The lines of a file written so far.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string text = test::engine_file_text(path);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct AgentCredential : ::testing::Test {
  test::TempDir home;
  std::filesystem::path data = home.path() / ".tessarin";
  std::filesystem::path threads = home.path() / "threads.jsonl";
  test::FakeQuindesk quindesk;
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::uint16_t port = 0;
  std::uint64_t id = 10;
  // A parked session ends after this much quiet.
  std::string idle_ms = "15000";

  void SetUp() override { start_engine(); }
  void TearDown() override { stop_engine(); }

  void start_engine() {
    auto env = test::engine_environment(home.path());
    env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
    env["FAKE_THREAD_LOG"] = threads.string();
    env["TESSARIN_SESSION_IDLE_MS"] = idle_ms;
    for (const auto& [name, value] : quindesk.env()) env[name] = value;
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   env, home.path() / "engine.out", home.path() / "engine.err");
    auto bound = engine->wait_for_port();
    ASSERT_TRUE(bound) << engine->out() << engine->err();
    port = *bound;
    window = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  }
  void stop_engine() {
    if (HasFailure() && engine) std::cerr << "engine err:\n" << engine->err() << std::endl;
    if (window) window->send(id++, "StopEngine", "null");
    if (engine) EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
    window.reset();
    engine.reset();
  }

  // The MCP server entry the engine gave the chat's Codex session (the
  // title's session, which has none, starts a thread too).
  json::Value mcp_env(std::string_view chat_id = chat) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (const auto& line : lines_of(threads)) {
        auto params = json::parse(line);
        const auto* config = params ? params->find("config") : nullptr;
        const auto* env = config ? config->find("mcp_servers.tessarin.env") : nullptr;
        const auto* named = env ? env->find("TESSARIN_CHAT_ID") : nullptr;
        if (named && named->is_string() && named->as_string() == chat_id) return *env;
      }
      if (std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(20ms);
    }
  }

  // A read-only Codex chat at the home folder with a turn run: its
  // session's credential file.
  std::filesystem::path run_chat(const std::string& chat_id) {
    const std::string device = test::engine_file_text(data / "device-id");
    const std::string folder = json::write(json::Value(home.path().string()));
    EXPECT_EQ(window->call(id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat_id + R"(","deviceId":")" + device +
                               R"(","cwd":)" + folder + R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
              R"({"ok":true})");
    auto queued = window->call(id++, "QueueCommand",
                               R"({"chatId":")" + chat_id +
                                   R"(","command":{"kind":"run","messageId":"m-1","request":{"prompt":"hi","cwd":)" +
                                   folder + R"(,"sandbox":"read-only","harness":"codex"}}})");
    EXPECT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
    auto env = mcp_env(chat_id);
    if (!env.is_object() || !env.find("TESSARIN_IPC_TOKEN_FILE")) return {};
    return env.find("TESSARIN_IPC_TOKEN_FILE")->as_string();
  }

  // One `list_chats` call of a bridge started, as an agent starts it, with
  // `file` as its credential; the reply's line.
  std::string bridge_list_chats(const std::filesystem::path& file, std::string_view chat_id) {
    test::McpBridgeProcess bridge(test::built_program("tessarin-engine"),
                                  {{"HOME", home.path().string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"TESSARIN_IPC_PORT", std::to_string(port)},
                                   {"TESSARIN_IPC_TOKEN_FILE", file.string()},
                                   {"TESSARIN_CHAT_ID", std::string(chat_id)}},
                                  home.path() / "bridge.err");
    EXPECT_TRUE(bridge.started());
    bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_chats","arguments":{}}})");
    auto line = bridge.read_line(20s);
    EXPECT_TRUE(line) << bridge.err();
    return line.value_or("");
  }
};

// The refusal a bridge's call gets when its credential is refused or gone.
std::string credential_refusal(std::string_view start) {
  return std::string(start) +
         ": the agent session it was issued for has ended, and a client given a credential uses no other token";
}

TEST_F(AgentCredential, ASessionsCredentialIsBoundToItsChatAndEndsWithIt) {
  const std::string device = test::engine_file_text(data / "device-id");
  const std::string folder = json::write(json::Value(home.path().string()));
  ASSERT_EQ(window->call(id++, "Mutate",
                         R"({"op":"createChat","chatId":"chat-cred","deviceId":")" + device + R"(","cwd":)" + folder +
                             R"(,"config":{"harness":"codex","sandbox":"read-only"}})"),
            R"({"ok":true})");
  auto queued = window->call(id++, "QueueCommand",
                             R"({"chatId":"chat-cred","command":{"kind":"run","messageId":"m-1","request":{"prompt":"hi","cwd":)" +
                                 folder + R"(,"sandbox":"read-only","harness":"codex"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;

  // The session's MCP server is told of a credential file, not the window's.
  auto env = mcp_env();
  ASSERT_TRUE(env.is_object()) << test::engine_file_text(threads) << engine->err();
  EXPECT_EQ(env.find("TESSARIN_CHAT_ID")->as_string(), chat);
  EXPECT_EQ(env.find("TESSARIN_IPC_TOKEN"), nullptr);
  const std::filesystem::path file = env.find("TESSARIN_IPC_TOKEN_FILE")->as_string();
  EXPECT_NE(file, data / "ipc-token");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto credential = rpc::ipc_auth::read_token_file(file);
  ASSERT_TRUE(credential);
  auto window_token = rpc::ipc_auth::read_token_file(data / "ipc-token");
  ASSERT_TRUE(window_token);
  EXPECT_NE(*credential, *window_token);
  for (const auto& member : env.as_object().entries)
    EXPECT_EQ(json::write(member.value).find(*window_token), std::string::npos) << member.key;
  EXPECT_EQ(test::engine_file_text(home.path() / "engine.out").find(*credential), std::string::npos);
  EXPECT_EQ(engine->err().find(*credential), std::string::npos);

  // The window's switches, its engine and the chat's own settings are not
  // the agent's: each call is refused and changes nothing.
  test::RpcClient agent(port, *credential);
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  EXPECT_EQ(agent.call(id++, "SetComputerUseEnabled", R"({"enabled":true})"),
            R"(err: "SetComputerUseEnabled is not available to agents: only the Tessarin window can do that")");
  // Nor are the folders outside its bounds whose settings the user turned on.
  std::filesystem::create_directories(home.path() / "chosen");
  ASSERT_FALSE(window->call(id++, "SetProjectAgentSettings",
                            R"({"path":)" + json::write(json::Value((home.path() / "chosen").string())) +
                                R"(,"enabled":true})")
                   .starts_with("err:"));
  EXPECT_EQ(agent.call(id++, "GetProjectAgentSettings", "{}"),
            R"(err: "GetProjectAgentSettings is not available to agents: only the Tessarin window can do that")");
  EXPECT_EQ(agent.call(id++, "StopEngine", "null"),
            R"(err: "StopEngine is not available to agents: only the Tessarin window can do that")");
  EXPECT_EQ(agent.call(id++, "Mutate",
                       R"({"op":"setChatConfig","chatId":"chat-cred","config":{"harness":"codex","sandbox":"danger-full-access"}})"),
            R"(err: "Mutate setChatConfig is not available to agents: only the Tessarin window can do that")");
  EXPECT_EQ(agent.call(id++, "Mutate", R"(["setMesh",true])"),
            R"(err: "Mutate: an agent's call takes its params as an object")");
  auto status = window->call(id++, "ComputerUseStatus", "null");
  EXPECT_NE(status.find(R"("enabled":false)"), std::string::npos) << status;
  EXPECT_EQ(window->call(id++, "EngineReady", "null"), R"({"ready":true})");
  // What its tools call still works.
  EXPECT_NE(agent.call(id++, "LocalDevice", "{}").find(device), std::string::npos);

  // With the switch on (the window's to turn), the agent's computer-use
  // caller is its chat whatever the call names, also through a bridge
  // started by hand with another chat's id.
  ASSERT_NE(window->call(id++, "SetComputerUseEnabled", R"({"enabled":true})").find(R"("enabled":true)"),
            std::string::npos);
  auto desktop = agent.call(id++, "ComputerUseDesktop", R"({"caller":"chat-other","request":{"command":"status"}})");
  EXPECT_FALSE(desktop.starts_with("err:")) << desktop;
  status = window->call(id++, "ComputerUseStatus", "null");
  EXPECT_NE(status.find(R"("owner":"chat-cred")"), std::string::npos) << status;
  {
    test::McpBridgeProcess bridge(test::built_program("tessarin-engine"),
                                  {{"HOME", home.path().string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"TESSARIN_IPC_PORT", std::to_string(port)},
                                   {"TESSARIN_IPC_TOKEN_FILE", file.string()},
                                   {"TESSARIN_CHAT_ID", "chat-other"}},
                                  home.path() / "bridge.err");
    ASSERT_TRUE(bridge.started());
    bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"desktop","arguments":{"command":"status"}}})");
    auto line = bridge.read_line(20s);
    ASSERT_TRUE(line);
    // Another chat would be told that chat-cred holds computer use.
    EXPECT_EQ(line->find("in use by another agent"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("isError":false)"), std::string::npos) << *line;
  }
  status = window->call(id++, "ComputerUseStatus", "null");
  EXPECT_NE(status.find(R"("owner":"chat-cred")"), std::string::npos) << status;

  // The session ends (the idle limit): its credential stops working, on the
  // open connection and for a new one, and its file is gone.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string after;
  agent.on_failure = [](const std::string&) {};
  while (std::chrono::steady_clock::now() < until) {
    after = agent.call(id++, "LocalDevice", "{}");
    if (after.starts_with("err:")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after, R"(err: "this agent session has ended: its credential no longer works")");
  EXPECT_THROW(test::RpcClient(port, *credential), std::exception);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The window's token works as it did.
  EXPECT_NE(window->call(id++, "LocalDevice", "{}").find(device), std::string::npos);
}

// The parked sessions stay for the whole test: only archive, delete and
// the restart end them.
struct BridgeCredential : AgentCredential {
  BridgeCredential() { idle_ms = "600000"; }
};

TEST_F(BridgeCredential, ABridgeGivenACredentialUsesItAloneAndFailsWhenItIsRefused) {
  const std::string device = test::engine_file_text(data / "device-id");
  const std::string refused_at = "the engine on 127.0.0.1:" + std::to_string(port) + " rejected the agent credential in ";
  auto failed = [](const std::string& line) {
    return line.find(R"("isError":true)") != std::string::npos && line.find(R"("isError":false)") == std::string::npos;
  };

  // Junk and a missing file, with the window's token in the data folder.
  ASSERT_TRUE(std::filesystem::exists(data / "ipc-token"));
  const auto junk = home.path() / "junk-credential";
  std::ofstream(junk) << std::string(64, 'a') << "\n";
  auto line = bridge_list_chats(junk, "chat-junk");
  EXPECT_TRUE(failed(line)) << line;
  EXPECT_NE(line.find(credential_refusal(refused_at + junk.string() + " (401)")), std::string::npos) << line;
  line = bridge_list_chats(home.path() / "none", "chat-junk");
  EXPECT_TRUE(failed(line)) << line;
  EXPECT_NE(line.find(credential_refusal("no agent credential in " + (home.path() / "none").string())),
            std::string::npos)
      << line;

  // A live credential works until its chat is archived or deleted, which
  // ends it before the window's call is answered.
  const std::vector<std::pair<std::string, std::string>> endings = {
      {"chat-archived", R"({"op":"setChatArchived","chatId":"chat-archived","archived":true})"},
      {"chat-deleted", R"({"op":"deleteChat","chatId":"chat-deleted"})"}};
  for (const auto& [chat_id, ending] : endings) {
    SCOPED_TRACE(chat_id);
    const auto file = run_chat(chat_id);
    ASSERT_FALSE(file.empty()) << engine->err();
    auto credential = rpc::ipc_auth::read_token_file(file);
    ASSERT_TRUE(credential);
    line = bridge_list_chats(file, chat_id);
    EXPECT_NE(line.find(R"("isError":false)"), std::string::npos) << line;
    test::RpcClient agent(port, *credential);
    agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
    EXPECT_NE(agent.call(id++, "LocalDevice", "{}").find(device), std::string::npos);

    ASSERT_EQ(window->call(id++, "Mutate", ending), R"({"ok":true})");
    EXPECT_EQ(agent.call(id++, "LocalDevice", "{}"),
              R"(err: "this agent session has ended: its credential no longer works")");
    EXPECT_THROW(test::RpcClient(port, *credential), std::exception);
    line = bridge_list_chats(file, chat_id);
    EXPECT_TRUE(failed(line)) << line;
    EXPECT_NE(line.find(": the agent session it was issued for has ended, and a client given a credential uses no "
                        "other token"),
              std::string::npos)
        << line;
    // The session itself ends, and its credential's file goes with it.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  // A credential kept from before a restart opens nothing in the new engine.
  const auto file = run_chat("chat-restart");
  ASSERT_FALSE(file.empty()) << engine->err();
  auto credential = rpc::ipc_auth::read_token_file(file);
  ASSERT_TRUE(credential);
  const auto kept = home.path() / "kept-credential";
  std::ofstream(kept) << *credential << "\n";
  stop_engine();
  start_engine();
  ASSERT_TRUE(window);
  line = bridge_list_chats(kept, "chat-restart");
  EXPECT_TRUE(failed(line)) << line;
  EXPECT_NE(line.find(credential_refusal("the engine on 127.0.0.1:" + std::to_string(port) +
                                         " rejected the agent credential in " + kept.string() + " (401)")),
            std::string::npos)
      << line;
  EXPECT_EQ(window->call(id++, "EngineReady", "null"), R"({"ready":true})");
}

// An agent in a chat at the home folder, which holds the data folder:
// the window's token is not read through the file methods, by path below
// the chat's folder or by absolute path.
TEST_F(BridgeCredential, AnAgentReadsNothingOfTheDataFolderThroughTheFileMethods) {
  const auto file = run_chat("chat-home");
  ASSERT_FALSE(file.empty()) << engine->err();
  auto credential = rpc::ipc_auth::read_token_file(file);
  ASSERT_TRUE(credential);
  auto window_token = rpc::ipc_auth::read_token_file(data / "ipc-token");
  ASSERT_TRUE(window_token);
  test::RpcClient agent(port, *credential);
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };
  std::ofstream(home.path() / "notes.txt") << "mine\n";
  EXPECT_NE(agent.call(id++, "ReadWorkspaceFile", R"({"chatId":"chat-home","path":"notes.txt"})").find("mine"),
            std::string::npos);
  for (const std::string path : {std::string(".tessarin/ipc-token"), (data / "ipc-token").string(),
                                 (data / "agent-credentials").string() + "/x", std::string(".tessarin")}) {
    SCOPED_TRACE(path);
    auto read = agent.call(id++, "ReadWorkspaceFile",
                           R"({"chatId":"chat-home","path":)" + json::write(json::Value(path)) + "}");
    EXPECT_EQ(read, R"(err: "path is inside the engine's data folder")");
  }
  auto listed = agent.call(id++, "ListWorkspaceDirectory", R"({"chatId":"chat-home","directory":".tessarin"})");
  EXPECT_EQ(listed, R"(err: "path is inside the engine's data folder")");
  auto found = agent.call(id++, "SearchWorkspaceFiles",
                          R"({"chatId":"chat-home","query":"ipc-token","includeIgnored":true})");
  EXPECT_EQ(found.find(".tessarin"), std::string::npos) << found;
  EXPECT_EQ(found.find(*window_token), std::string::npos) << found;
}

}  // namespace
}  // namespace tessarin::mcp
