// The account methods through the opened engine's RPC service, with a home
// folder holding Claude Code's and Codex's live files in their own forms.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "support/engine_open.hpp"
#include "support/agent_credentials.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

const std::string api_key_auth = R"({"OPENAI_API_KEY":"sk-live-9876"})";
const std::string api_key_id = slot_id(HarnessKind::Codex, "api-key:" + short_hash("sk-live-9876"));
const std::string chatgpt_auth =
    R"({"tokens":{"id_token":")" +
    test::unsigned_jwt(R"({"email":"c@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc","chatgpt_user_id":"usr","chatgpt_plan_type":"pro"}})") +
    R"(","access_token":"at-secret"}})";
const std::string chatgpt_id = slot_id(HarnessKind::Codex, "usr::acc");

struct AccountsRpcTest : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "data";
  std::shared_ptr<EngineCore> core;

  void SetUp() override { std::filesystem::create_directories(home); }
  void open() {
    std::filesystem::create_directories(data);
    auto opened = test::open_test_engine(test::engine_profile(data, WorkspaceScope::Local, "org", "user"),
                                         Environment::from({{"HOME", home.string()}}));
    ASSERT_TRUE(opened) << opened.error().message();
    core = *opened;
  }
  void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void claude_live(std::string uuid, std::string email, std::optional<std::string> token) {
    put(home / ".claude.json", R"({"theme":"dark","oauthAccount":{"accountUuid":")" + uuid + R"(","emailAddress":")" +
                                   email + R"(","organizationType":"claude_max","organizationRateLimitTier":"default_claude_max_5x"}})");
    if (token)
      put(home / ".claude" / ".credentials.json",
          R"({"claudeAiOauth":{"accessToken":")" + *token + R"(","refreshToken":"r-)" + *token +
              R"(","expiresAt":4102444800000},"mcpOAuth":{"m":1}})");
  }
  // The reply as JSON text, or "err: " and the error's text.
  std::string call(std::string method, std::string_view params) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    auto ran = rt::block_on(runtime, core->rpc->handle_request(std::move(method), *json::parse(params)));
    if (!ran) return "task failed: " + ran.error().message();
    if (!*ran) return "err: " + ran->error().text();
    return json::write(std::get<json::Value>(**ran));
  }
  api::AgentAccountsSnapshot list() {
    auto text = call("ListAgentAccounts", "{}");
    auto snapshot = json::read<api::AgentAccountsSnapshot>(text);
    EXPECT_TRUE(snapshot) << text;
    return snapshot ? *snapshot : api::AgentAccountsSnapshot{};
  }
  static std::vector<std::pair<std::string, bool>> ids_active(const api::AgentAccountsSnapshot& s, HarnessKind h) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& a : s.accounts)
      if (a.harness == h) out.emplace_back(a.id, a.active);
    return out;
  }
  std::string params(HarnessKind h, std::string_view id) {
    return R"({"harness":")" + std::string(proto::harness_id(h)) + R"(","accountId":")" + std::string(id) + R"("})";
  }
};

TEST_F(AccountsRpcTest, NothingSignedInListsNothing) {
  open();
  EXPECT_EQ(call("ListAgentAccounts", "{}"), R"({"accounts":[],"warnings":[]})");
  EXPECT_EQ(call("ListAgentAccounts", R"({"forceUsage":null})"), R"({"accounts":[],"warnings":[]})");
}

TEST_F(AccountsRpcTest, ListSavesLiveLoginsPrivatelyAndMarksThemActive) {
  claude_live("uuid-a", "a@x.io", "tok-a");
  put(home / ".codex" / "auth.json", api_key_auth);
  open();
  auto snapshot = list();
  ASSERT_EQ(snapshot.accounts.size(), 2u);
  const auto& claude = snapshot.accounts[0];
  EXPECT_EQ(claude.id, slot_id(HarnessKind::ClaudeCode, "uuid-a"));
  EXPECT_EQ(claude.email, "a@x.io");
  EXPECT_EQ(claude.plan_label, "Max 5×");
  EXPECT_TRUE(claude.active);
  EXPECT_TRUE(claude.switchable);
  EXPECT_TRUE(claude.saved_at);
  const auto& codex = snapshot.accounts[1];
  EXPECT_EQ(codex.id, api_key_id);
  EXPECT_EQ(codex.email, "API key ·…9876");
  EXPECT_EQ(codex.auth_kind, api::AgentAuthKind::ApiKey);
  EXPECT_TRUE(codex.active);

  const auto accounts_dir = data / "agent-accounts";
  for (const auto& folder : {accounts_dir, accounts_dir / "claude-code", accounts_dir / "codex"})
    EXPECT_EQ(test::file_mode(folder), 0700) << folder;
  const auto claude_file = accounts_dir / "claude-code" / (claude.id + ".json");
  EXPECT_EQ(test::file_mode(claude_file), 0600);
  auto slot = json::read<Slot>(test::read_file(claude_file));
  ASSERT_TRUE(slot);
  EXPECT_EQ(json::write(slot->credentials),
            R"({"claudeAiOauth":{"accessToken":"tok-a","refreshToken":"r-tok-a","expiresAt":4102444800000},"mcpOAuth":{"m":1}})");
  ASSERT_TRUE(slot->claude_config);
  EXPECT_TRUE(slot->claude_config->find("oauthAccount"));
  EXPECT_EQ(test::file_mode(accounts_dir / "codex" / (api_key_id + ".json")), 0600);
}

TEST_F(AccountsRpcTest, ClaudeLoginWithoutCredentialsIsListedLiveOnly) {
  claude_live("uuid-a", "a@x.io", std::nullopt);
  open();
  auto snapshot = list();
  ASSERT_EQ(snapshot.accounts.size(), 1u);
  EXPECT_EQ(snapshot.accounts[0].id, slot_id(HarnessKind::ClaudeCode, "uuid-a"));
  EXPECT_TRUE(snapshot.accounts[0].active);
  EXPECT_FALSE(snapshot.accounts[0].switchable);
  EXPECT_FALSE(snapshot.accounts[0].saved_at);
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "claude-code" / (snapshot.accounts[0].id + ".json")));
}

TEST_F(AccountsRpcTest, SwitchingCodexBetweenTwoSavedLogins) {
  put(home / ".codex" / "auth.json", api_key_auth);
  open();
  list();
  // The user signs Codex in to ChatGPT by hand: a second slot, now live.
  put(home / ".codex" / "auth.json", chatgpt_auth);
  auto two = list();
  EXPECT_EQ(ids_active(two, HarnessKind::Codex),
            (std::vector<std::pair<std::string, bool>>{{api_key_id, false}, {chatgpt_id, true}}));
  EXPECT_EQ(two.accounts[1].plan_label, "ChatGPT Pro");

  auto text = call("ActivateAgentAccount", params(HarnessKind::Codex, api_key_id));
  auto switched = json::read<api::AgentAccountsSnapshot>(text);
  ASSERT_TRUE(switched) << text;
  EXPECT_EQ(ids_active(*switched, HarnessKind::Codex),
            (std::vector<std::pair<std::string, bool>>{{api_key_id, true}, {chatgpt_id, false}}));
  EXPECT_EQ(test::read_file(home / ".codex" / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-live-9876\"\n}");
  EXPECT_EQ(test::file_mode(home / ".codex" / "auth.json"), 0600);
}

TEST_F(AccountsRpcTest, ForgettingTheLiveCodexLoginSignsCodexOut) {
  put(home / ".codex" / "auth.json", api_key_auth);
  open();
  list();
  auto text = call("ForgetAgentAccount", params(HarnessKind::Codex, api_key_id));
  EXPECT_EQ(text, R"({"accounts":[],"warnings":[]})");
  EXPECT_FALSE(std::filesystem::exists(home / ".codex" / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "codex" / (api_key_id + ".json")));
}

TEST_F(AccountsRpcTest, ForgettingASavedLoginThatIsNotLiveKeepsTheLiveFile) {
  put(home / ".codex" / "auth.json", api_key_auth);
  open();
  list();
  put(home / ".codex" / "auth.json", chatgpt_auth);
  auto text = call("ForgetAgentAccount", params(HarnessKind::Codex, api_key_id));
  auto left = json::read<api::AgentAccountsSnapshot>(text);
  ASSERT_TRUE(left) << text;
  EXPECT_EQ(ids_active(*left, HarnessKind::Codex), (std::vector<std::pair<std::string, bool>>{{chatgpt_id, true}}));
  EXPECT_EQ(test::read_file(home / ".codex" / "auth.json"), chatgpt_auth);
  // An id of the right form that names nothing: the same accounts (the live
  // login's slot is saved again, with a new savedAt).
  auto same = json::read<api::AgentAccountsSnapshot>(call("ForgetAgentAccount", params(HarnessKind::Codex, "0123456789abcdef")));
  ASSERT_TRUE(same);
  EXPECT_EQ(ids_active(*same, HarnessKind::Codex), ids_active(*left, HarnessKind::Codex));
}

TEST_F(AccountsRpcTest, SwitchingAndForgettingClaudeCode) {
  claude_live("uuid-a", "a@x.io", "tok-a");
  open();
  list();
  claude_live("uuid-b", "b@x.io", "tok-b");
  list();
  const auto a = slot_id(HarnessKind::ClaudeCode, "uuid-a"), b = slot_id(HarnessKind::ClaudeCode, "uuid-b");

  auto text = call("ActivateAgentAccount", params(HarnessKind::ClaudeCode, a));
  auto switched = json::read<api::AgentAccountsSnapshot>(text);
  ASSERT_TRUE(switched) << text;
  EXPECT_EQ(ids_active(*switched, HarnessKind::ClaudeCode),
            (std::vector<std::pair<std::string, bool>>{{a, true}, {b, false}}));
  auto credentials = *json::parse(test::read_file(home / ".claude" / ".credentials.json"));
  EXPECT_EQ(json::write(*credentials.find("claudeAiOauth")->find("accessToken")), R"("tok-a")");
  EXPECT_TRUE(credentials.find("mcpOAuth"));
  auto account = *json::parse(test::read_file(home / ".claude.json"));
  EXPECT_EQ(json::write(*account.find("oauthAccount")->find("accountUuid")), R"("uuid-a")");
  EXPECT_EQ(json::write(*account.find("theme")), R"("dark")");
  // The refresh lock was given back.
  EXPECT_FALSE(std::filesystem::exists(home / ".claude.lock"));
  EXPECT_FALSE(std::filesystem::exists(home / ".claude" / ".oauth_refresh.lock"));

  text = call("ForgetAgentAccount", params(HarnessKind::ClaudeCode, a));
  auto left = json::read<api::AgentAccountsSnapshot>(text);
  ASSERT_TRUE(left) << text;
  EXPECT_EQ(ids_active(*left, HarnessKind::ClaudeCode), (std::vector<std::pair<std::string, bool>>{{b, false}}));
  credentials = *json::parse(test::read_file(home / ".claude" / ".credentials.json"));
  EXPECT_FALSE(credentials.find("claudeAiOauth"));
  EXPECT_TRUE(credentials.find("mcpOAuth"));
  account = *json::parse(test::read_file(home / ".claude.json"));
  EXPECT_FALSE(account.find("oauthAccount"));
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "claude-code" / (a + ".json")));
}

TEST_F(AccountsRpcTest, CursorLoginsSwitchAndWarnWhenExpired) {
  const auto cursor_file = home / ".cursor" / "sdk" / "auth.json";
  put(cursor_file, R"({"apiKey":"k1","email":"one@x.io"})");
  open();
  list();
  put(cursor_file, R"({"apiKey":"k2","email":"two@x.io","apiKeyExpiresAtMs":5})");
  auto two = list();
  const auto one = slot_id(HarnessKind::Cursor, "one@x.io"), second = slot_id(HarnessKind::Cursor, "two@x.io");
  EXPECT_EQ(ids_active(two, HarnessKind::Cursor),
            (std::vector<std::pair<std::string, bool>>{{one, false}, {second, true}}));
  ASSERT_EQ(two.warnings.size(), 1u);
  EXPECT_EQ(two.warnings[0].harness, HarnessKind::Cursor);
  EXPECT_EQ(two.warnings[0].message, "The connected Cursor login's API key has expired — connect again.");

  auto switched = json::read<api::AgentAccountsSnapshot>(call("ActivateAgentAccount", params(HarnessKind::Cursor, one)));
  ASSERT_TRUE(switched);
  EXPECT_EQ(ids_active(*switched, HarnessKind::Cursor),
            (std::vector<std::pair<std::string, bool>>{{one, true}, {second, false}}));
  EXPECT_TRUE(switched->warnings.empty());
  EXPECT_EQ(test::read_file(cursor_file), "{\n  \"apiKey\": \"k1\",\n  \"email\": \"one@x.io\"\n}");
  EXPECT_EQ(test::file_mode(cursor_file), 0600);
}

TEST_F(AccountsRpcTest, HermesPoolIsListedInItsOwnOrder) {
  const auto codex_token = test::unsigned_jwt(R"({"https://api.openai.com/auth":{"chatgpt_plan_type":"plus"},"https://api.openai.com/profile":{"email":"p@x.io"}})");
  put(home / ".hermes" / "auth.json", R"({"active_provider":"zeta","credential_pool":{
      "openai-codex":[{"id":"c1","access_token":")" + codex_token + R"("}],
      "zeta":[{"id":"z-late"},{"id":"z-first","priority":5,"label":"Work"},{"label":"no id"}],
      "my-custom_prov":[{"id":"m1","auth_type":"api_key"}],
      "nous":"not a list"}})");
  open();
  auto snapshot = list();
  struct Row {
    std::string key, email;
    std::optional<std::string> plan;
    bool active;
    api::AgentAuthKind kind;
  };
  const Row rows[] = {
      {"zeta:z-first", "Work", "Zeta", true, api::AgentAuthKind::OAuth},
      {"zeta:z-late", "zeta #2", "Zeta", false, api::AgentAuthKind::OAuth},
      {"my-custom_prov:m1", "my-custom_prov #1", "My Custom Prov", false, api::AgentAuthKind::ApiKey},
      {"openai-codex:c1", "p@x.io", "ChatGPT Plus", false, api::AgentAuthKind::OAuth},
  };
  ASSERT_EQ(snapshot.accounts.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& a = snapshot.accounts[i];
    EXPECT_EQ(a.id, slot_id(HarnessKind::Hermes, rows[i].key)) << rows[i].key;
    EXPECT_EQ(a.email, rows[i].email) << rows[i].key;
    EXPECT_EQ(a.plan_label, rows[i].plan) << rows[i].key;
    EXPECT_EQ(a.active, rows[i].active) << rows[i].key;
    EXPECT_EQ(a.auth_kind, rows[i].kind) << rows[i].key;
    EXPECT_FALSE(a.switchable);
    EXPECT_FALSE(a.saved_at);
    EXPECT_EQ(a.provider, rows[i].key.substr(0, rows[i].key.find(':')));
  }
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "hermes"));
}

TEST_F(AccountsRpcTest, GrokSwitchesItsIssuerEntryAndForgetsIt) {
  const auto auth = home / ".grok" / "auth.json";
  put(auth, R"({"https://auth.x.ai":{"key":"k1","user_id":"one"},"https://elsewhere":{"key":"x"}})");
  open();
  list();
  put(auth, R"({"https://auth.x.ai":{"key":"k2","user_id":"two"},"https://elsewhere":{"key":"x"}})");
  const auto one = slot_id(HarnessKind::Grok, "one"), two = slot_id(HarnessKind::Grok, "two");
  EXPECT_EQ(ids_active(list(), HarnessKind::Grok), (std::vector<std::pair<std::string, bool>>{{one, false}, {two, true}}));

  auto switched = json::read<api::AgentAccountsSnapshot>(call("ActivateAgentAccount", params(HarnessKind::Grok, one)));
  ASSERT_TRUE(switched);
  EXPECT_EQ(ids_active(*switched, HarnessKind::Grok), (std::vector<std::pair<std::string, bool>>{{one, true}, {two, false}}));
  EXPECT_EQ(test::read_file(auth),
            "{\n  \"https://auth.x.ai\": {\n    \"key\": \"k1\",\n    \"user_id\": \"one\"\n  },\n  \"https://elsewhere\": {\n    \"key\": \"x\"\n  }\n}");

  auto left = json::read<api::AgentAccountsSnapshot>(call("ForgetAgentAccount", params(HarnessKind::Grok, one)));
  ASSERT_TRUE(left);
  // The other issuer's entry is Grok's live login now: it is captured too.
  EXPECT_EQ(test::read_file(auth), "{\n  \"https://elsewhere\": {\n    \"key\": \"x\"\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "grok" / (one + ".json")));
}

TEST_F(AccountsRpcTest, DevinLoginsAreListedSwitchedAndForgotten) {
  const auto file = home / ".local" / "share" / "devin" / "credentials.toml";
  put(file, "windsurf_api_key = \"ws-first-1111\"\n[team]\nid = 3\n");
  open();
  const auto one = slot_id(HarnessKind::Devin, "api-key:" + short_hash("ws-first-1111"));
  const auto two = slot_id(HarnessKind::Devin, "api-key:" + short_hash("ws-second-2222"));
  auto first = list();
  EXPECT_EQ(ids_active(first, HarnessKind::Devin), (std::vector<std::pair<std::string, bool>>{{one, true}}));
  ASSERT_FALSE(first.accounts.empty());
  EXPECT_EQ(first.accounts[0].email, "Devin account \u00b7\u20261111");
  EXPECT_EQ(test::file_mode(data / "agent-accounts" / "devin" / (one + ".json")), 0600);

  // Devin is signed in to another account by hand: both are kept.
  put(file, "devin_api_key = 'ws-second-2222'\n");
  EXPECT_EQ(ids_active(list(), HarnessKind::Devin),
            (std::vector<std::pair<std::string, bool>>{{one, false}, {two, true}}));

  auto text = call("ActivateAgentAccount", params(HarnessKind::Devin, one));
  auto switched = json::read<api::AgentAccountsSnapshot>(text);
  ASSERT_TRUE(switched) << text;
  EXPECT_EQ(ids_active(*switched, HarnessKind::Devin),
            (std::vector<std::pair<std::string, bool>>{{one, true}, {two, false}}));
  EXPECT_EQ(test::read_file(file), "windsurf_api_key = \"ws-first-1111\"\n\n[team]\nid = 3\n");
  EXPECT_EQ(test::file_mode(file), 0600);

  auto left = json::read<api::AgentAccountsSnapshot>(call("ForgetAgentAccount", params(HarnessKind::Devin, one)));
  ASSERT_TRUE(left);
  EXPECT_FALSE(std::filesystem::exists(file)) << "forgetting the live login signs Devin out";
  EXPECT_EQ(ids_active(*left, HarnessKind::Devin), (std::vector<std::pair<std::string, bool>>{{two, false}}));
}

TEST_F(AccountsRpcTest, RefusalsAndTheirTexts) {
  put(home / ".codex" / "auth.json", api_key_auth);
  open();
  list();
  struct Case {
    std::string method;
    HarnessKind harness;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"ForgetAgentAccount", HarnessKind::Codex, "0123456789abcde", "Unknown account."},
      {"ForgetAgentAccount", HarnessKind::Codex, "0123456789ABCDEF", "Unknown account."},
      {"ForgetAgentAccount", HarnessKind::Hermes, "0123456789abcdef",
       "Hermes keeps this login in its own credential pool — remove it with `hermes auth remove`."},
      {"ActivateAgentAccount", HarnessKind::Hermes, "0123456789abcdef",
       "Hermes picks from its own credential pool — tessarin doesn't reorder it. Use `hermes auth` to manage it."},
      {"ActivateAgentAccount", HarnessKind::Codex, "0123456789abcdef",
       "That saved login no longer exists — refresh and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, params(c.harness, c.id)), "err: " + c.error) << c.error;
  EXPECT_EQ(test::read_file(home / ".codex" / "auth.json"), api_key_auth);

  // A saved login of an agent whose live files are not switched here.
  put(data / "agent-accounts" / "antigravity" / "0123456789abcdef.json",
      R"({"id":"0123456789abcdef","harness":"antigravity","accountKey":"k","profile":{"email":"e","authKind":"oauth"},"credentials":{},"savedAt":1})");
  EXPECT_EQ(call("ActivateAgentAccount", params(HarnessKind::Antigravity, "0123456789abcdef")),
            "err: agent accounts are not supported for Antigravity");
}

TEST_F(AccountsRpcTest, ReKeyedCodexSlotMovesAndKeepsItsPlace) {
  open();
  const auto old_id = slot_id(HarnessKind::Codex, "old-key");
  put(data / "agent-accounts" / "codex" / (old_id + ".json"),
      R"({"id":")" + old_id + R"(","harness":"codex","accountKey":"old-key","profile":{"email":"c@x.io","authKind":"oauth"},"credentials":)" +
          chatgpt_auth + R"(,"savedAt":77})");
  auto snapshot = list();
  ASSERT_EQ(snapshot.accounts.size(), 1u);
  EXPECT_EQ(snapshot.accounts[0].id, chatgpt_id);
  EXPECT_FALSE(snapshot.accounts[0].active);
  EXPECT_FALSE(std::filesystem::exists(data / "agent-accounts" / "codex" / (old_id + ".json")));
  auto moved = json::read<Slot>(test::read_file(data / "agent-accounts" / "codex" / (chatgpt_id + ".json")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->created_at, 77);
  EXPECT_EQ(moved->account_key, "usr::acc");
}

TEST_F(AccountsRpcTest, AnUnwritableSlotFolderFailsTheListWithTheIoError) {
  put(home / ".codex" / "auth.json", api_key_auth);
  put(data / "agent-accounts" / "codex", "a file where the folder belongs");
  open();
  auto text = call("ListAgentAccounts", "{}");
  EXPECT_TRUE(text.starts_with("err: io: ")) << text;
}

TEST_F(AccountsRpcTest, OpenTidiesTheAccountsFolder) {
  const auto accounts = data / "agent-accounts";
  std::filesystem::create_directories(accounts / ".login-abc" / "inner");
  std::filesystem::create_directories(accounts / ".login-");
  std::filesystem::create_directories(accounts / ".loginx");
  ::chmod(accounts.c_str(), 0755);
  open();
  EXPECT_EQ(test::file_mode(accounts), 0700);
  EXPECT_FALSE(std::filesystem::exists(accounts / ".login-abc"));
  EXPECT_FALSE(std::filesystem::exists(accounts / ".login-"));
  EXPECT_TRUE(std::filesystem::exists(accounts / ".loginx"));
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
