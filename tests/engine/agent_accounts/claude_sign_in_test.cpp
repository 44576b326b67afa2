// Claude Code's sign-in against a scripted provider on loopback: the
// pasted code's checks and its exchange (the verifier checked against the
// challenge of the authorize URL), the documents saved as the slot and
// made live, the profile failing back to the token answer, and the texts
// of a refused or junk exchange.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/json/codec.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/claude_sign_in.hpp"
#include "base/oauth/pkce.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using test::FakeHttpServer;

std::optional<std::string> query_value(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  for (auto p : parsed->params())
    if (p.key == name) return std::string(p.value);
  return std::nullopt;
}

std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (!at) return "<missing>";
  }
  return at->is_string() ? at->as_string() : json::write(*at);
}

// The provider: one token endpoint that checks the code, the verifier
// against the challenge and the redirect address, and a profile endpoint.
struct FakeAnthropic {
  std::mutex mutex;
  std::string challenge;
  std::string redirect_uri;
  FakeHttpServer::Reply profile{200, {{"Content-Type", "application/json"}},
                                R"({"account":{"uuid":"uuid-9","email_address":"ann@x.io","display_name":"Ann"},)"
                                R"("organization":{"uuid":"org-1","name":"Ann's Org","organization_type":"claude_max",)"
                                R"("rate_limit_tier":"default_claude_max_5x"}})"};
  std::optional<FakeHttpServer::Reply> token_override;
  std::string token_body = R"({"access_token":"sk-ant-oat-secret","refresh_token":"sk-ant-ort-secret",)"
                           R"("expires_in":3600,"account":{"uuid":"uuid-t","email_address":"tok@x.io"}})";
  FakeHttpServer server{[this](const FakeHttpServer::Seen& seen) { return answer(seen); }};

  FakeHttpServer::Reply answer(const FakeHttpServer::Seen& seen) {
    std::lock_guard lock(mutex);
    if (seen.target == "/api/oauth/profile") {
      if (seen.header("Authorization") != "Bearer sk-ant-oat-secret") return {401, {}, "no"};
      return profile;
    }
    if (seen.target != "/v1/oauth/token" || seen.method != "POST") return {404, {}, ""};
    if (token_override) return *token_override;
    auto body = json::parse(seen.body);
    if (!body) return {400, {}, "bad json"};
    const auto verifier = text_at(*body, {"code_verifier"});
    if (text_at(*body, {"code"}) != "good-code" || oauth::s256_challenge(verifier) != challenge ||
        text_at(*body, {"redirect_uri"}) != redirect_uri || text_at(*body, {"grant_type"}) != "authorization_code")
      return {400, {}, R"({"error":"invalid_grant"})"};
    return {200, {{"Content-Type", "application/json"}}, token_body};
  }
  void script(const std::function<void(FakeAnthropic&)>& change) {
    std::lock_guard lock(mutex);
    change(*this);
  }
  void expect(std::string url, std::string redirect) {
    std::lock_guard lock(mutex);
    challenge = query_value(url, "code_challenge").value_or("");
    redirect_uri = std::move(redirect);
  }
};

struct ClaudeSignInFixture : ::testing::Test {
  FakeAnthropic provider;
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  env::Environment env = env::Environment::from(
      {{"HOME", home.string()}, {"TESSARIN_AGENT_PROVIDER_BASE", provider.server.base()}});
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::shared_ptr<AgentAccounts> accounts = AgentAccounts::open({.locations = live_locations(data, env),
                                                                 .env = env,
                                                                 .clock = rt::system_clock(),
                                                                 .executor = runtime.executor(),
                                                                 .http = client,
                                                                 .endpoints = provider_endpoints_from(env)});
  std::shared_ptr<AgentSignIns> sign_ins = std::make_shared<AgentSignIns>(accounts, runtime.executor(), rt::system_clock());

  ClaudeSignInFixture() { std::filesystem::create_directories(home); }
  ~ClaudeSignInFixture() override {
    rt::block_on(runtime, sign_ins->stop());
    client->shutdown();
  }

  api::AgentLoginStart paste_start() {
    auto started = start_claude_paste_code(*sign_ins, nullptr);
    provider.expect(started.url, provider.server.base() + "/oauth/code/callback");
    return started;
  }
  std::string complete(const std::string& id, const std::string& code) {
    auto done = rt::block_on(runtime, sign_ins->complete_login({.login_id = id, .code = code}));
    if (!done) return "err: " + done.error().message();
    return json::write(*done);
  }
};

TEST_F(ClaudeSignInFixture, APastedCodeIsCheckedThenExchangedAndSaved) {
  auto started = paste_start();
  EXPECT_EQ(started.mode, api::AgentLoginMode::PasteCode);
  EXPECT_FALSE(started.callback_port);
  const auto base = provider.server.base();
  EXPECT_TRUE(started.url.starts_with(base + "/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e"
                                             "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << started.url;
  EXPECT_NE(started.url.find("&scope=org%3Acreate_api_key%20user%3Aprofile%20user%3Ainference&code_challenge="),
            std::string::npos);
  const auto state = query_value(started.url, "state").value();

  EXPECT_EQ(complete("nope", "good-code"), "err: This sign-in attempt expired — start again.");
  EXPECT_EQ(complete(started.login_id, " #" + state + " "), "err: That code looks empty — paste the whole code.");
  EXPECT_EQ(complete(started.login_id, "good-code#other-state"),
            "err: That code belongs to a different sign-in — start again.");
  EXPECT_EQ(complete(started.login_id, "bad-code#" + state), "err: Anthropic rejected the code (400 Bad Request) — try again.");
  EXPECT_EQ(provider.server.count("/api/oauth/profile"), 0u);

  // The entry stays after a failure: the user pastes again.
  auto listed = complete(started.login_id, "  good-code#" + state + "\n");
  EXPECT_NE(listed.find(R"("email":"ann@x.io")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("active":true)"), std::string::npos) << listed;
  EXPECT_EQ(complete(started.login_id, "good-code#" + state), "err: This sign-in attempt expired — start again.");

  auto slot = read_slot(data, HarnessKind::ClaudeCode, slot_id(HarnessKind::ClaudeCode, "uuid-9"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->account_key, "uuid-9");
  EXPECT_EQ(slot->profile.display_name, "Ann");
  EXPECT_EQ(slot->profile.organization, "Ann's Org");
  EXPECT_EQ(slot->profile.plan, claude_plan_label("claude_max", "default_claude_max_5x"));
  EXPECT_EQ(text_at(slot->credentials, {"claudeAiOauth", "accessToken"}), "sk-ant-oat-secret");
  EXPECT_EQ(text_at(slot->credentials, {"claudeAiOauth", "subscriptionType"}), "max");
  EXPECT_EQ(text_at(slot->credentials, {"claudeAiOauth", "scopes"}),
            R"(["org:create_api_key","user:profile","user:inference"])")
      << "no scope in the answer: the requested ones";
  ASSERT_TRUE(slot->claude_config);
  EXPECT_EQ(json::write(*slot->claude_config),
            R"({"oauthAccount":{"accountUuid":"uuid-9","emailAddress":"ann@x.io","organizationUuid":"org-1",)"
            R"("organizationName":"Ann's Org","displayName":"Ann","organizationType":"claude_max",)"
            R"("organizationRateLimitTier":"default_claude_max_5x"}})");
  // No live login before: this one is Claude Code's now.
  EXPECT_TRUE(std::filesystem::exists(home / ".claude" / ".credentials.json"));
}

TEST_F(ClaudeSignInFixture, AFailedProfileLeavesTheTokenAnswersAccount) {
  provider.profile = {401, {}, "unauthorized"};
  provider.token_body = R"({"access_token":"sk-ant-oat-secret","refresh_token":"r","expires_in":60.5,)"
                        R"("scope":"a  b","account":{"uuid":"uuid-t","email_address":"tok@x.io"},)"
                        R"("organization":{"name":"Tok Org"}})";
  auto started = paste_start();
  auto listed = complete(started.login_id, "good-code");
  EXPECT_NE(listed.find(R"("email":"tok@x.io")"), std::string::npos) << listed;
  auto slot = read_slot(data, HarnessKind::ClaudeCode, slot_id(HarnessKind::ClaudeCode, "uuid-t"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->profile.organization, "Tok Org");
  EXPECT_EQ(text_at(slot->credentials, {"claudeAiOauth", "scopes"}), R"(["a","b"])");
  EXPECT_EQ(text_at(slot->credentials, {"claudeAiOauth", "subscriptionType"}), "<missing>");
  const auto expires = slot->credentials.find("claudeAiOauth")->find("expiresAt")->as_uint();
  EXPECT_NEAR(static_cast<double>(expires - static_cast<std::uint64_t>(slot->saved_at)), 3600e3, 5e3)
      << "a fractional lifetime counts as one hour";
}

TEST_F(ClaudeSignInFixture, RefusalsAndJunkHaveTheirTexts) {
  const std::vector<std::pair<FakeHttpServer::Reply, std::string>> cases = {
      {{500, {}, "down"}, "err: Anthropic rejected the code (500 Internal Server Error) — try again."},
      {{200, {}, "<html>"}, "err: token exchange returned junk: "},
      {{200, {}, R"({"access_token":"a"})"}, "err: Anthropic returned no usable tokens — try signing in again."},
      {{302, {{"Location", "http://127.0.0.1:1/steal"}}, ""},
       "err: Anthropic rejected the code (302 Found) — try again."},
  };
  for (const auto& [reply, text] : cases) {
    provider.script([&](FakeAnthropic& p) { p.token_override = reply; });
    auto started = paste_start();
    EXPECT_TRUE(complete(started.login_id, "good-code").starts_with(text)) << text;
  }
  provider.script([](FakeAnthropic& p) {
    p.token_override.reset();
    p.profile = {200, {}, R"({"account":{}})"};
    p.token_body = R"({"access_token":"sk-ant-oat-secret","refresh_token":"r"})";
  });
  auto started = paste_start();
  EXPECT_EQ(complete(started.login_id, "good-code"), "err: Could not identify the signed-in account.");
}

TEST_F(ClaudeSignInFixture, AHandOverGetsTheLoginAndNothingIsSavedHere) {
  json::Value handed;
  auto hand_over = std::make_shared<LoginHandOver>([&handed](json::Value v) -> rt::Awaitable<Result<void>> {
    handed = std::move(v);
    co_return Result<void>{};
  });
  auto started = start_claude_paste_code(*sign_ins, hand_over);
  provider.expect(started.url, provider.server.base() + "/oauth/code/callback");
  auto found = sign_ins->pending().find(started.login_id);
  ASSERT_TRUE(found);
  const auto verifier = std::get<PasteCodeLogin>(*found).verifier;
  auto done = rt::block_on(runtime, exchange_agent_oauth_code(*accounts,
                                                              {.code = "good-code",
                                                               .state = std::get<PasteCodeLogin>(*found).state,
                                                               .verifier = verifier,
                                                               .redirect_uri = provider.server.base() + "/oauth/code/callback",
                                                               .scope = std::string(claude_paste_scope),
                                                               .token_url = provider.server.base() + "/v1/oauth/token"},
                                                              hand_over));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(text_at(handed, {"credentials", "accessToken"}), "sk-ant-oat-secret");
  EXPECT_EQ(text_at(handed, {"profile", "email"}), "ann@x.io");
  EXPECT_EQ(text_at(handed, {"profile", "plan"}), *claude_plan_label("claude_max", "default_claude_max_5x"));
  EXPECT_TRUE(list_slots(data, HarnessKind::ClaudeCode).empty());
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
