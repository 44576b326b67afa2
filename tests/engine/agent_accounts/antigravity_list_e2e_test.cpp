// Antigravity's sign-in through the real engine program: its Gemini home
// (GEMINI_HOME) holding the business login configured in its settings is
// listed as one active entry, which is neither a saved login to switch to
// nor removable here, and no token of its file reaches the engine's output.
#include <fstream>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "api/accounts/agent_accounts_reply.hpp"
#include "base/json/codec.hpp"
#include "engine/agent_accounts/antigravity_login.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

TEST(AntigravityListE2e, TheSignedInMethodIsListedAndLeftAlone) {
  apps::testing::RunningEngine run;
  const auto gemini = run.home.dir.path() / "gemini";
  std::filesystem::create_directories(gemini / "antigravity-acp");
  std::ofstream(gemini / "antigravity-acp" / "settings.json") << "{\n  // chosen in the app\n  \"auth\": {\"type\": \"oauth-business\"},\n}\n";
  std::ofstream(gemini / "antigravity-acp" / "acp_business_token.json") << R"({"access_token":"ya29.antigravity-secret"})";
  run.env["GEMINI_HOME"] = gemini.string();
  run.start();

  const auto reply = run.call("ListAgentAccounts", "{}");
  auto listed = json::read<api::AgentAccountsSnapshot>(reply);
  ASSERT_TRUE(listed) << reply;
  ASSERT_EQ(listed->accounts.size(), 1u) << reply;
  EXPECT_EQ(listed->accounts[0], antigravity_entry("oauth-business"));
  const auto id = listed->accounts[0].id;
  const std::string params = R"({"harness":"antigravity","accountId":")" + id + R"("})";
  // No saved login stands behind the entry: there is nothing to switch to.
  EXPECT_EQ(run.call("ActivateAgentAccount", params),
            R"(err: "That saved login no longer exists — refresh and try again.")");
  EXPECT_EQ(run.call("ForgetAgentAccount", params),
            R"(err: "The live login changed while it was being removed — refresh and try again.")");
  EXPECT_TRUE(std::filesystem::exists(gemini / "antigravity-acp" / "acp_business_token.json")) << "never touched";
  EXPECT_TRUE(list_slots(run.home.data, HarnessKind::Antigravity).empty()) << "never saved";
  run.stop();
  EXPECT_EQ(run.engine->out().find("antigravity-secret"), std::string::npos);
  EXPECT_EQ(run.engine->err().find("antigravity-secret"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
