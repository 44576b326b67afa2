// Identities read from the agents' credential documents, and the Claude Code
// and Codex live files against real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "support/agent_credentials.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(JwtClaimsTest, ReadsBothAlphabetsAndRefusesTheRest) {
  EXPECT_EQ(jwt_claims(test::unsigned_jwt(R"({"a":1})")), parse(R"({"a":1})"));
  // "?>?" encodes with "/" in the standard alphabet, padded.
  const auto padded = bytes::base64_encode(R"({"k":"?>?"})");
  EXPECT_EQ(jwt_claims("h." + padded + ".s"), parse(R"({"k":"?>?"})"));
  EXPECT_FALSE(jwt_claims("no-dots-here"));
  EXPECT_FALSE(jwt_claims("h.!!!.s"));
  EXPECT_FALSE(jwt_claims("h." + bytes::base64_encode("not json") + ".s"));
}

TEST(CodexIdentityTest, AccountKeysProfilesAndApiKeys) {
  const std::string claims_base = R"("https://api.openai.com/auth")";
  struct Case {
    std::string claims;
    std::optional<std::string> key;
    std::optional<std::string> plan;
  };
  const Case cases[] = {
      {R"({"email":"u@x.io","name":"U",)" + claims_base +
           R"(:{"chatgpt_account_id":"acc","chatgpt_user_id":"usr","chatgpt_plan_type":"plus"}})",
       "usr::acc", "ChatGPT Plus"},
      {R"({"email":"u@x.io",)" + claims_base + R"(:{"chatgpt_account_id":"acc","user_id":"u2"}})", "u2::acc",
       std::nullopt},
      {R"({"email":"u@x.io",)" + claims_base + R"(:{"chatgpt_account_id":"acc"}})", "acc", std::nullopt},
      {R"({"email":"u@x.io"})", "u@x.io", std::nullopt},
      {R"({"name":"no mail"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = parse(R"({"OPENAI_API_KEY":"sk-ignored","tokens":{"id_token":")" + test::unsigned_jwt(c.claims) + R"("}})");
    auto got = codex_identity(doc);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.claims;
    if (!got) continue;
    EXPECT_EQ(got->account_key, *c.key);
    EXPECT_EQ(got->profile.email, "u@x.io");
    EXPECT_EQ(got->profile.plan, c.plan);
    EXPECT_EQ(got->profile.auth_kind, AuthKind::OAuth);
    EXPECT_EQ(got->credentials, doc);
  }

  auto api = codex_identity(parse(R"({"OPENAI_API_KEY":"sk-test-abcd1234"})"));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->account_key, "api-key:" + short_hash("sk-test-abcd1234"));
  EXPECT_EQ(api->profile.email, "API key ·…1234");
  EXPECT_EQ(api->profile.plan, "API key");
  EXPECT_EQ(api->profile.auth_kind, AuthKind::ApiKey);
  EXPECT_FALSE(codex_identity(parse(R"({"tokens":{}})")));
}

TEST(CursorIdentityTest, KeysPlansAndUsability) {
  const std::int64_t now = 1'700'000'000'000;  // 2023-11-14
  struct Case {
    std::string doc;
    std::optional<std::string> key, email, plan;
    bool usable;
  };
  const std::string hashed = "api-key:" + short_hash("cur-key-wxyz");
  const Case cases[] = {
      {R"({"apiKey":"cur-key-wxyz","email":"d@x.io"})", "d@x.io", "d@x.io", std::nullopt, true},
      {R"({"apiKey":"cur-key-wxyz"})", hashed, "API key ·…wxyz", std::nullopt, true},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":1700000000000})", hashed, "API key ·…wxyz",
       "Key expires Nov 14", false},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":1704412800000})", hashed, "API key ·…wxyz",
       "Key expires Jan 5", true},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":1600000000000})", hashed, "API key ·…wxyz", "Key expired",
       false},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":-5})", hashed, "API key ·…wxyz", "Key expired", false},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":1.5e12})", hashed, "API key ·…wxyz", std::nullopt, true},
      {R"({"apiKey":"cur-key-wxyz","apiKeyExpiresAtMs":9223372036854775808})", hashed, "API key ·…wxyz",
       std::nullopt, true},
      {R"({"apiKey":""})", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto doc = parse(c.doc);
    auto got = cursor_identity(doc, now);
    EXPECT_EQ(cursor_key_usable(doc, now), c.usable) << c.doc;
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.doc;
    if (!got) continue;
    EXPECT_EQ(got->account_key, *c.key) << c.doc;
    EXPECT_EQ(got->profile.email, *c.email) << c.doc;
    EXPECT_EQ(got->profile.plan, c.plan) << c.doc;
  }
}

TEST(GrokIdentityTest, RanksEntriesAndReadsTheTier) {
  struct Case {
    std::string doc;
    std::optional<std::string> key, store_key, plan;
  };
  const Case cases[] = {
      // The default issuer with a user id outranks a later other issuer.
      {R"({"https://auth.x.ai":{"key":"k1","user_id":"u1"},"https://other":{"key":"k2","user_id":"u2"}})", "u1",
       "https://auth.x.ai", std::nullopt},
      // Equal ranks: the later entry wins.
      {R"({"a":{"key":"k1","email":"a@x.io"},"b":{"key":"k2","email":"b@x.io"}})", "b@x.io", "b", std::nullopt},
      // A user id outranks none, within other issuers.
      {R"({"a":{"key":"k1","principal_id":"p"},"b":{"key":"k2"}})", "p", "a", std::nullopt},
      {R"({"b":{"key":"k2","subscription_tier":"SUBSCRIPTION_TIER_SUPER_GROK_HEAVY"}})", "oidc:b", "b",
       "SuperGrok Heavy"},
      {R"({"b":{"key":"k2","oidc_issuer":"https://auth.x.ai/x","subscription_tier":"TIER_SUPER_GROK"}})", "oidc:b", "b",
       "SuperGrok"},
      {R"({"b":{"key":"k2","subscription_tier":"TIER_FREE"}})", "oidc:b", "b", std::nullopt},
      {R"({"b":{"key":"k2","subscription_tier":"premium-plus"}})", "oidc:b", "b", "Premium Plus"},
      {R"({"b":{"nokey":"x"}})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = grok_identity(parse(c.doc));
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.doc;
    if (!got) continue;
    EXPECT_EQ(got->account_key, *c.key) << c.doc;
    EXPECT_EQ(got->store_key, c.store_key) << c.doc;
    EXPECT_EQ(got->profile.plan, c.plan) << c.doc;
  }
  auto named = grok_identity(parse(
      R"({"i":{"key":"k","user_id":"u","first_name":"Ada","last_name":"L","team_name":"T"}})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->profile.email, "u");
  EXPECT_EQ(named->profile.display_name, "Ada L");
  EXPECT_EQ(named->profile.organization, "T");
  EXPECT_EQ(grok_identity(parse(R"({"i":{"key":"k"}})"))->profile.email, "Grok account");
}

TEST(ClaudePlanLabelTest, BaseLabelAndMultiplier) {
  struct Case {
    std::optional<std::string> type, tier, label;
  };
  const Case cases[] = {
      {"claude_max", "default_claude_max_20x", "Max 20×"},
      {"claude_max", "default_claude_max_5x", "Max 5×"},
      {"claude_max", "default_x", "Max"},
      {"claude_max", "20x", "Max"},
      {"claude_pro", std::nullopt, "Pro"},
      {"claude_team", "t", "Team"},
      {"claude_enterprise", "_3x", "Enterprise 3×"},
      {"free", "_20x", std::nullopt},
      {std::nullopt, "_20x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_plan_label(c.type, c.tier), c.label) << c.type.value_or("-");
}

struct LiveFilesTest : ::testing::Test {
  test::TempDir home;
  LiveLocations at = live_locations(home / "data", env::Environment::from({{"HOME", home.path().string()}}));
  void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  Slot claude_slot(std::string credentials, std::optional<std::string> config = std::nullopt) {
    return Slot{.id = slot_id(HarnessKind::ClaudeCode, "uuid-b"),
                .harness = HarnessKind::ClaudeCode,
                .account_key = "uuid-b",
                .profile = {.email = "b@x.io", .display_name = "Bee"},
                .credentials = parse(credentials),
                .claude_config = config ? std::optional(parse(*config)) : std::nullopt};
  }
  std::filesystem::path credentials() const { return at.claude_config_dir / ".credentials.json"; }
};

TEST_F(LiveFilesTest, LocationsFollowTheVariables) {
  auto moved = live_locations("/d", env::Environment::from({{"HOME", "/h"},
                                                             {"CLAUDE_CONFIG_DIR", "/c"},
                                                             {"CODEX_HOME", ""},
                                                             {"GROK_HOME", "rel/grok"}}));
  EXPECT_EQ(moved.claude_config_dir, "/c");
  EXPECT_EQ(moved.claude_account_file, "/c/.claude.json");
  EXPECT_EQ(moved.codex_home, "/h/.codex");
  EXPECT_EQ(moved.grok_home, "rel/grok");
  EXPECT_EQ(moved.devin_credentials_file, "/h/.local/share/devin/credentials.toml");
  EXPECT_EQ(moved.opencode_auth_file, "/h/.local/share/opencode/auth.json");
  auto bare = live_locations("/d", env::Environment::from({}));
  EXPECT_EQ(bare.claude_account_file, "/.claude.json");
  EXPECT_EQ(bare.pi_agent_dir, "/.pi/agent");
}

TEST_F(LiveFilesTest, DevinAndOpenCodeFilesLieInTheDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::string data_home;
  };
  for (const auto& c : {Case{std::nullopt, "/h/.local/share"}, Case{"", "/h/.local/share"}, Case{"/x", "/x"},
                        Case{"rel/data", "rel/data"}}) {
    std::map<std::string, std::string> vars{{"HOME", "/h"}};
    if (c.xdg) vars["XDG_DATA_HOME"] = *c.xdg;
    const auto at = live_locations("/d", env::Environment::from(vars));
    EXPECT_EQ(at.devin_credentials_file, c.data_home + "/devin/credentials.toml") << c.xdg.value_or("unset");
    EXPECT_EQ(at.opencode_auth_file, c.data_home + "/opencode/auth.json") << c.xdg.value_or("unset");
  }
}

TEST_F(LiveFilesTest, ClaudeLiveKeyPrefersTheUuid) {
  struct Case {
    std::string file;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({"oauthAccount":{"accountUuid":"u1","emailAddress":"a@x.io"}})", "u1"},
      {R"({"oauthAccount":{"accountUuid":"","emailAddress":"a@x.io"}})", "a@x.io"},
      {R"({"oauthAccount":{}})", std::nullopt},
      {R"({"oauthAccount":"text"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({)", std::nullopt},
  };
  for (const auto& c : cases) {
    put(at.claude_account_file, c.file);
    EXPECT_EQ(live_account_key(at, HarnessKind::ClaudeCode), c.key) << c.file;
  }
}

TEST_F(LiveFilesTest, ClaudeSwitchKeepsMachineKeysOnly) {
  put(credentials(), R"({"claudeAiOauth":"A","mcpOAuth":"M","strange":"X"})");
  put(at.claude_account_file, R"({"theme":"dark","userID":"old","oauthAccount":{"accountUuid":"uuid-a"},"tail":1})");
  ::chmod(at.claude_account_file.c_str(), 0640);
  ASSERT_TRUE(switch_claude_credentials(at, claude_slot(R"({"claudeAiOauth":"B","pluginSecrets":"P"})")));
  EXPECT_EQ(test::read_file(credentials()), R"({"claudeAiOauth":"B","mcpOAuth":"M"})");
  EXPECT_EQ(test::file_mode(credentials()), 0600);
  // No claudeConfig: the account is built from the slot, "userID" removed
  // (its place taken by the last key).
  EXPECT_EQ(test::read_file(at.claude_account_file),
            R"({"theme":"dark","tail":1,"oauthAccount":{"accountUuid":"uuid-b","emailAddress":"b@x.io","organizationName":null,"displayName":"Bee"}})");
  EXPECT_EQ(test::file_mode(at.claude_account_file), 0640);
  EXPECT_EQ(live_account_key(at, HarnessKind::ClaudeCode), "uuid-b");
}

TEST_F(LiveFilesTest, ClaudeSwitchWithoutFilesCreatesThem) {
  ASSERT_TRUE(switch_claude_credentials(
      at, claude_slot(R"({"claudeAiOauth":"B"})", R"({"oauthAccount":{"accountUuid":"uuid-b"},"userID":"me"})")));
  EXPECT_EQ(test::read_file(credentials()), R"({"claudeAiOauth":"B"})");
  EXPECT_EQ(test::read_file(at.claude_account_file), R"({"oauthAccount":{"accountUuid":"uuid-b"},"userID":"me"})");
  EXPECT_EQ(test::file_mode(at.claude_account_file), 0644);
}

TEST_F(LiveFilesTest, ClaudeSwitchRefusesAnUnreadableAccountFile) {
  for (std::string_view bad : {"[]", "{oops"}) {
    put(credentials(), R"({"claudeAiOauth":"A"})");
    put(at.claude_account_file, bad);
    auto r = switch_claude_credentials(at, claude_slot(R"({"claudeAiOauth":"B"})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "~/.claude.json exists but could not be parsed — not switching to avoid wiping it. Fix or remove the "
              "file and try again.");
    EXPECT_EQ(test::read_file(credentials()), R"({"claudeAiOauth":"A"})");
    EXPECT_EQ(test::read_file(at.claude_account_file), bad);
  }
}

TEST_F(LiveFilesTest, ClaudeSwitchPutsCredentialsBackWhenTheAccountFileFails) {
  put(credentials(), R"({"claudeAiOauth":"A"})");
  // The account file's folder is a plain file: its write fails.
  put(home / "blocker", "");
  at.claude_account_file = home / "blocker" / ".claude.json";
  EXPECT_FALSE(switch_claude_credentials(at, claude_slot(R"({"claudeAiOauth":"B"})")));
  EXPECT_EQ(test::read_file(credentials()), R"({"claudeAiOauth":"A"})");

  // With no credentials before, none are left behind.
  std::filesystem::remove(credentials());
  EXPECT_FALSE(switch_claude_credentials(at, claude_slot(R"({"claudeAiOauth":"B"})")));
  EXPECT_FALSE(std::filesystem::exists(credentials()));
}

TEST_F(LiveFilesTest, ClaudeSignOutKeepsEverythingElse) {
  put(credentials(), R"({"claudeAiOauth":"A","mcpOAuth":"M","x":1})");
  put(at.claude_account_file, R"({"oauthAccount":{"accountUuid":"a"},"userID":"u","theme":"t"})");
  ASSERT_TRUE(sign_out_claude(at));
  EXPECT_EQ(test::read_file(credentials()), R"({"x":1,"mcpOAuth":"M"})");
  EXPECT_EQ(test::read_file(at.claude_account_file), R"({"theme":"t","userID":"u"})");
  EXPECT_FALSE(live_account_key(at, HarnessKind::ClaudeCode));
}

TEST_F(LiveFilesTest, CodexInstallAndRemove) {
  const Slot slot{.harness = HarnessKind::Codex, .credentials = parse(R"({"OPENAI_API_KEY":"sk-1"})")};
  ASSERT_TRUE(install_codex_login(at, slot));
  const auto auth = at.codex_home / "auth.json";
  EXPECT_EQ(test::read_file(auth), "{\n  \"OPENAI_API_KEY\": \"sk-1\"\n}");
  EXPECT_EQ(test::file_mode(auth), 0600);
  EXPECT_EQ(live_account_key(at, HarnessKind::Codex), "api-key:" + short_hash("sk-1"));
  ASSERT_TRUE(remove_live_file(at, HarnessKind::Codex));
  EXPECT_FALSE(std::filesystem::exists(auth));
  EXPECT_TRUE(remove_live_file(at, HarnessKind::Codex));
  EXPECT_FALSE(live_account_key(at, HarnessKind::Codex));
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
