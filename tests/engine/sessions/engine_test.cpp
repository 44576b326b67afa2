// The session runtime in the engine: the open builds it over the chat
// documents with the mock agent registered, and agents are handed the
// engine's MCP server with a credential of their session's own, in a file,
// never the window's token.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/dispatch/agent_credentials.hpp"
#include "engine/sessions/agent_env.hpp"
#include "engine/journal/journal_path.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/support.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/engine_open.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using engine::testing::mode_of;
using engine::testing::write_text;

TEST(SessionsInTheEngine, MockTurnsRunAndAgentsGetASessionCredentialFileOnly) {
  TempDir dir;
  auto data = dir.path() / "data";
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  auto settle = [&] {
    for (int i = 0; i < 8; ++i) {
      (void)rt::block_on(runtime, rt::run_blocking([] {}));
      runtime.run_ready();
    }
  };
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  write_text(data / "ipc-token", token);
  ::chmod((data / "ipc-token").c_str(), 0644);

  auto core = test::open_test_engine(test::engine_profile(data),
                                     Environment::from({{"HOME", "/home/u"}, {"TESSARIN_IPC_PORT", "29001"}}),
                                     runtime.executor());
  ASSERT_TRUE(core) << core.error().message();
  auto sessions = (*core)->get<Sessions>();
  auto doc_host = (*core)->get<dochost::DocHost>();
  ASSERT_TRUE(sessions);

  // The mock agent is registered, and a turn with it reaches the chat.
  auto run = [&](TurnStart start) {
    auto handle = rt::spawn(runtime.executor(), sessions->start_turn(std::move(start)));
    settle();
    auto out = rt::block_on(runtime, handle.join());
    settle();
    return out;
  };
  harness::SessionStart request;
  request.prompt = "Explain the pipeline";
  request.cwd = dir.path().string();
  auto started = run(TurnStart{.chat_id = "chat-1", .kind = doc::HarnessKind::Mock, .request = request});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_FALSE(started->empty());
  auto opened = doc_host->open_chat("chat-1");
  ASSERT_TRUE(opened);
  auto messages = (*opened)->doc->read_messages();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].status, doc::MessageStatus::Complete);

  // An agent is told where the token lies; the file is made private.
  auto agent = std::make_shared<SessionMock>(rt::system_clock());
  (*core)->get<harness::HarnessRegistry>()->insert_ready(doc::HarnessKind::Mock, agent);
  request.env = {{"TESSARIN_EDGE_TOKEN", "edge-secret"}, {"EDITOR", "vi"}};
  // An automation run's key reaches its chat's bridge, and no other chat's.
  (*core)->get<BridgeEnv>()->set("chat-2", "TESSARIN_AUTOMATION_RUN", "run-key");
  (*core)->get<BridgeEnv>()->set("chat-9", "TESSARIN_AUTOMATION_RUN", "other-key");
  started = run(TurnStart{.chat_id = "chat-2", .kind = doc::HarnessKind::Mock, .request = request});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(agent->requests.size(), 1u);
  const auto& given = agent->requests[0];
  ASSERT_TRUE(given.mcp_server);
  EXPECT_EQ(given.mcp_server->name, "tessarin");
  EXPECT_EQ(given.mcp_server->args, std::vector<std::string>{"mcp"});
  EXPECT_FALSE(given.mcp_server->command.empty());
  const auto& env = given.mcp_server->env;
  EXPECT_EQ(env.at("TESSARIN_IPC_PORT"), "29001");
  // The session's own credential, in a private file of its own: it names
  // the chat and its sandbox while the session lives.
  const std::filesystem::path credential_file = env.at("TESSARIN_IPC_TOKEN_FILE");
  EXPECT_EQ(credential_file.parent_path(), data / "agent-credentials");
  EXPECT_EQ(mode_of(credential_file), 0600u);
  auto credentials = (*core)->get<dispatch::AgentCredentials>();
  ASSERT_TRUE(credentials);
  auto credential = rpc::ipc_auth::read_token_file(credential_file);
  ASSERT_TRUE(credential);
  EXPECT_NE(*credential, token);
  auto key = credentials->find(*credential);
  ASSERT_TRUE(key);
  EXPECT_EQ(credentials->caller(*key), (dispatch::AgentCaller{"chat-2", request.sandbox}));
  EXPECT_EQ(env.at("TESSARIN_CHAT_ID"), "chat-2");
  EXPECT_EQ(env.at("TESSARIN_DEVICE_ID"), (*core)->facts.device_id);
  EXPECT_EQ(env.at("TESSARIN_AUTOMATION_RUN"), "run-key");
  for (const auto& [name, value] : env) EXPECT_EQ(value.find(token), std::string::npos) << name;
  EXPECT_FALSE(env.contains("TESSARIN_IPC_TOKEN"));
  EXPECT_EQ(given.env, (std::map<std::string, std::string>{{"EDITOR", "vi"}}));

  // The session's end revokes its credential and removes its file.
  rt::block_on(runtime, sessions->shut_down_all());
  settle();
  EXPECT_FALSE(credentials->caller(*key));
  EXPECT_FALSE(std::filesystem::exists(credential_file));
  rt::block_on(runtime, doc_host->shutdown());
}

// Markers lie beside the chat's journal, under its name.
TEST(SessionFiles, MarkersLieBesideTheJournal) {
  TempDir dir;
  EXPECT_EQ(marker_path(dir.path(), "chat-7f3e", stopped_ending), dir / "chat-7f3e.stopped");
  EXPECT_EQ(marker_path(dir.path(), "a/b c", resume_ending),
            journal::journal_marker_path(journal::resolve_journal_path(dir.path(), "a/b c"), ".resume"));
  EXPECT_NE(marker_path(dir.path(), "a.b", resume_ending), marker_path(dir.path(), "a_b", resume_ending));
}

TEST(SessionFiles, TokenFileMustBeAPrivateFile) {
  TempDir dir;
  EXPECT_FALSE(check_token_file(dir / "missing"));
  EXPECT_FALSE(check_token_file(dir.path()));
  write_text(dir / "token", "t");
  ::chmod((dir / "token").c_str(), 0640);
  EXPECT_TRUE(check_token_file(dir / "token"));
  EXPECT_EQ(mode_of(dir / "token"), 0600u);
  EXPECT_EQ(without_engine_secrets({{"TESSARIN_IPC_TOKEN", "x"}, {"TESSARIN_SIGNIN_TOKEN_PATH", "y"}, {"PATH", "/bin"}}),
            (std::map<std::string, std::string>{{"PATH", "/bin"}}));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
