// The account methods through the real engine program over a WebSocket
// client, with a home holding Claude Code's and Codex's live logins: saved
// and listed active, a second Codex login, switching, forgetting, the
// refusals, private slot files and no token in the engine's output.
#include <sys/stat.h>

#include "apps/engine_process.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "support/agent_credentials.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

std::vector<std::pair<std::string, bool>> codex_rows(const std::string& reply) {
  auto snapshot = json::read<api::AgentAccountsSnapshot>(reply);
  EXPECT_TRUE(snapshot) << reply;
  std::vector<std::pair<std::string, bool>> out;
  if (snapshot)
    for (const auto& a : snapshot->accounts)
      if (a.harness == HarnessKind::Codex) out.emplace_back(a.id, a.active);
  return out;
}

TEST(AccountsE2e, ListSwitchAndForgetThroughTheEngine) {
  apps::testing::EngineHome home;
  const auto codex_auth = home.home / ".codex" / "auth.json";
  test::write_file(home.home / ".claude.json",
                   R"({"oauthAccount":{"accountUuid":"uuid-a","emailAddress":"a@x.io"}})");
  test::write_file(home.home / ".claude" / ".credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"claude-secret-token","refreshToken":"claude-refresh-secret","expiresAt":4102444800000}})");
  const std::string api_key = R"({"OPENAI_API_KEY":"sk-secret-api-key-4321"})";
  test::write_file(codex_auth, api_key);
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;

  const auto claude_id = slot_id(HarnessKind::ClaudeCode, "uuid-a");
  const auto api_id = slot_id(HarnessKind::Codex, "api-key:" + short_hash("sk-secret-api-key-4321"));
  auto first = c.call(1, "ListAgentAccounts", "{}");
  auto snapshot = json::read<api::AgentAccountsSnapshot>(first);
  ASSERT_TRUE(snapshot) << first;
  ASSERT_EQ(snapshot->accounts.size(), 2u) << first;
  EXPECT_EQ(snapshot->accounts[0].id, claude_id);
  EXPECT_TRUE(snapshot->accounts[0].active);
  EXPECT_EQ(codex_rows(first), (std::vector<std::pair<std::string, bool>>{{api_id, true}}));

  // A ChatGPT login written by hand: two Codex slots, the new one live.
  const std::string chatgpt =
      R"({"tokens":{"id_token":")" +
      test::unsigned_jwt(R"({"email":"c@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc"}})") +
      R"(","access_token":"chatgpt-secret-access"}})";
  test::write_file(codex_auth, chatgpt);
  const auto chatgpt_id = slot_id(HarnessKind::Codex, "acc");
  EXPECT_EQ(codex_rows(c.call(2, "ListAgentAccounts", R"({"forceUsage":false})")),
            (std::vector<std::pair<std::string, bool>>{{api_id, false}, {chatgpt_id, true}}));

  auto params = [](std::string_view id) { return R"({"harness":"codex","accountId":")" + std::string(id) + R"("})"; };
  EXPECT_EQ(codex_rows(c.call(3, "ActivateAgentAccount", params(api_id))),
            (std::vector<std::pair<std::string, bool>>{{api_id, true}, {chatgpt_id, false}}));
  EXPECT_EQ(apps::testing::slurp(codex_auth), "{\n  \"OPENAI_API_KEY\": \"sk-secret-api-key-4321\"\n}");

  EXPECT_EQ(c.call(4, "ForgetAgentAccount", params("nothex")), R"(err: "Unknown account.")");
  EXPECT_EQ(c.call(5, "ActivateAgentAccount", params("0123456789abcdef")),
            R"(err: "That saved login no longer exists — refresh and try again.")");

  EXPECT_EQ(codex_rows(c.call(6, "ForgetAgentAccount", params(api_id))),
            (std::vector<std::pair<std::string, bool>>{{chatgpt_id, false}}));
  EXPECT_FALSE(std::filesystem::exists(codex_auth));

  const auto accounts = home.data / "agent-accounts";
  EXPECT_EQ(test::file_mode(accounts), 0700);
  for (const auto& folder : std::filesystem::directory_iterator(accounts)) {
    EXPECT_EQ(test::file_mode(folder.path()), 0700) << folder.path();
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) EXPECT_EQ(test::file_mode(file.path()), 0600) << file.path();
  }
  EXPECT_FALSE(std::filesystem::exists(accounts / "codex" / (api_id + ".json")));

  // No token reaches the engine's output or its log files.
  std::string logged = engine.out() + engine.err();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data))
    if (entry.is_regular_file() && entry.path().extension() == ".log") logged += apps::testing::slurp(entry.path());
  for (std::string_view secret : {"claude-secret-token", "claude-refresh-secret", "sk-secret-api-key", "chatgpt-secret-access"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
