// Antigravity's sign-in in the account list: which method's login the
// Gemini home holds (by the settings file and the token files, a link to a
// file counting), the entry each method shows, and the listed entry after
// every saved login, active and not switchable.
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/antigravity_login.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

TEST(AntigravityLogin, TheMethodWhoseLoginIsThere) {
  struct Case {
    std::string_view name;
    std::optional<std::string> settings;
    std::vector<std::string> tokens;  // files made in antigravity-acp
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}, std::nullopt},
      {"personal token, no settings", std::nullopt, {"acp_token.json"}, "oauth-personal"},
      {"only the business token, no settings", std::nullopt, {"acp_business_token.json"}, std::nullopt},
      {"business configured and signed in", R"({"auth":{"type":"oauth-business"}})", {"acp_business_token.json"},
       "oauth-business"},
      {"business configured, personal token", R"({"auth":{"type":"oauth-business"}})", {"acp_token.json"},
       std::nullopt},
      {"an API key needs no file", R"({"auth":{"type":"gemini-api-key"}})", {}, "gemini-api-key"},
      {"vertex-ai stands for agent-platform", R"({"auth":{"type":"vertex-ai"}})", {}, "agent-platform"},
      {"unparsable settings: the default", "{auth", {"acp_token.json"}, "oauth-personal"},
      {"a null type: the default", R"({"auth":{"type":null}})", {"acp_token.json"}, "oauth-personal"},
  };
  for (const auto& c : cases) {
    test::TempDir gemini;
    const auto folder = gemini.path() / "antigravity-acp";
    std::filesystem::create_directories(folder);
    if (c.settings) std::ofstream(folder / "settings.json") << *c.settings;
    for (const auto& token : c.tokens) std::ofstream(folder / token) << "{}";
    EXPECT_EQ(antigravity_login_method(gemini.path()), c.want) << c.name;
  }

  test::TempDir gemini;
  const auto folder = gemini.path() / "antigravity-acp";
  std::filesystem::create_directories(folder / "acp_token.json");
  EXPECT_EQ(antigravity_login_method(gemini.path()), std::nullopt) << "a folder is no token file";
  std::filesystem::remove(folder / "acp_token.json");
  std::ofstream(gemini.path() / "real-token.json") << "{}";
  std::filesystem::create_symlink(gemini.path() / "real-token.json", folder / "acp_token.json");
  EXPECT_EQ(antigravity_login_method(gemini.path()), "oauth-personal") << "a link to a file counts";
  std::filesystem::remove(gemini.path() / "real-token.json");
  EXPECT_EQ(antigravity_login_method(gemini.path()), std::nullopt) << "a dangling link does not";
  EXPECT_EQ(antigravity_login_method(gemini.path() / "absent"), std::nullopt);
}

TEST(AntigravityLogin, TheEntryOfEachMethod) {
  struct Case {
    std::string method;
    std::string display;
    std::optional<std::string> plan;
    AuthKind auth;
  };
  const Case cases[] = {
      {"oauth-personal", "Google account", std::nullopt, AuthKind::OAuth},
      {"oauth-business", "Google account", "Gemini Enterprise", AuthKind::OAuth},
      {"gemini-api-key", "Gemini API key", std::nullopt, AuthKind::ApiKey},
      {"agent-platform", "Google Cloud", "Agent Platform", AuthKind::ApiKey},
      {"cloud-shell", "cloud-shell", std::nullopt, AuthKind::OAuth},
  };
  for (const auto& c : cases) {
    const auto entry = antigravity_entry(c.method);
    EXPECT_EQ(entry.id, slot_id(HarnessKind::Antigravity, c.method)) << c.method;
    EXPECT_EQ(entry.display_name, c.display) << c.method;
    EXPECT_EQ(entry.plan_label, c.plan) << c.method;
    EXPECT_EQ(entry.auth_kind, c.auth) << c.method;
  }
  EXPECT_EQ(json::write(antigravity_entry("oauth-business")),
            R"({"id":")" + slot_id(HarnessKind::Antigravity, "oauth-business") +
                R"(","harness":"antigravity","email":null,"planLabel":"Gemini Enterprise","active":true,)"
                R"("usageWindows":[],"displayName":"Google account","authKind":"oauth","switchable":false})");
}

TEST(AntigravityLogin, ListedAfterTheSavedLoginsAndNeverSaved) {
  test::TempDir dir;
  const auto home = dir.path() / "home";
  const auto gemini = dir.path() / "gemini";
  std::filesystem::create_directories(gemini / "antigravity-acp");
  std::filesystem::create_directories(home / ".codex");
  std::ofstream(gemini / "antigravity-acp" / "acp_token.json") << R"({"access_token":"ya29.secret"})";
  std::ofstream(home / ".codex" / "auth.json") << R"({"OPENAI_API_KEY":"sk-proj-listed"})";
  auto env = env::Environment::from({{"HOME", home.string()}, {"GEMINI_HOME", gemini.string()}});
  auto accounts = AgentAccounts::open({.locations = live_locations(home / ".tessarin", env),
                                       .env = env,
                                       .clock = rt::system_clock(),
                                       .executor = {},
                                       .http = nullptr,
                                       .endpoints = {}});
  auto listed = accounts->build_list();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->accounts.size(), 2u);
  EXPECT_EQ(listed->accounts[0].harness, HarnessKind::Codex);
  EXPECT_EQ(listed->accounts[1], antigravity_entry("oauth-personal"));
  EXPECT_TRUE(list_slots(home / ".tessarin", HarnessKind::Antigravity).empty());

  std::filesystem::remove(gemini / "antigravity-acp" / "acp_token.json");
  listed = accounts->build_list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u) << "signed out: no entry";
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
