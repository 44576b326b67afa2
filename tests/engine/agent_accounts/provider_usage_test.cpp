// The usage readers of Grok, Cursor, Devin, Nous and GitHub Copilot: their
// answers read into windows and plan labels (tables), and forced account
// lists against a scripted provider on loopback: each request's shape, a
// saved Grok login refreshed at its issuer when refused, Devin's reported
// profile written back once, and the errors recorded before any request.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/bytes/base64.hpp"
#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/usage/grok_refresh.hpp"
#include "engine/agent_accounts/usage/provider_readers.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using test::FakeHttpServer;
using H = HarnessKind;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

std::string windows_text(const UsageSnapshot& s) {
  std::string out;
  for (const auto& w : s.windows) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, "%.4g", static_cast<double>(w.used_fraction));
    out += w.label + "=" + fraction + "@" + w.resets_at.value_or("-") + ";";
  }
  return out + " plan=" + s.plan_label.value_or("-");
}

struct ReaderCase {
  std::string_view answer;
  std::string_view expected;  // "schema" when the reader refuses the shape
};

template <class Read>
void check_table(Read read, std::initializer_list<ReaderCase> cases) {
  for (const auto& c : cases) {
    auto snapshot = read(parsed(c.answer));
    EXPECT_EQ(snapshot ? windows_text(*snapshot) : std::string("schema"), c.expected) << c.answer;
  }
}

TEST(ProviderReaders, Grok) {
  check_table(grok_usage_from, {
      {R"({"config":{"productUsage":[{"product":"Other","usagePercent":90},{"product":"GrokBuild","usagePercent":40}],)"
       R"("creditUsagePercent":10,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_WEEKLY","end":"2030-01-08T00:00:00Z"}}})",
       "Week=0.4@2030-01-08T00:00:00Z; plan=-"},
      {R"({"config":{"productUsage":[{"product":"GrokBuild","usagePercent":"40"}],"creditUsagePercent":10,)"
       R"("currentPeriod":{"type":"USAGE_PERIOD_TYPE_QUARTERLY"},"billingPeriodEnd":1893456000}})",
       "Period=0.1@2030-01-01T00:00:00Z; plan=-"},
      {R"({"config":{"creditUsagePercent":25.5,"billingPeriodEnd":1893456000,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_DAILY"}}})",
       "Day=0.255@2030-01-01T00:00:00Z; plan=-"},
      {R"({"config":{"creditUsagePercent":5,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_MONTHLY"}}})", "Month=0.05@-; plan=-"},
      {R"({"config":{"productUsage":[]}})", "schema"},
      {R"({"creditUsagePercent":5})", "schema"},
  });
}

TEST(ProviderReaders, Cursor) {
  check_table(cursor_usage_from, {
      {R"({"planUsage":{"limit":20,"totalSpend":25},"billingCycleEnd":"1000"})", "Month=1.25@1970-01-01T00:00:01Z; plan=-"},
      {R"({"planUsage":{"limit":20,"totalSpend":5},"billingCycleEnd":1000})", "Month=0.25@1970-01-01T00:00:01Z; plan=-"},
      {R"({"planUsage":{"limit":20},"billingCycleEnd":1000.0})", "Month=0@-; plan=-"},
      {R"({"planUsage":{"limit":0,"totalSpend":5}})", "schema"},
      {R"({"planUsage":{"limit":"20"}})", "schema"},
      {R"({"billingCycleEnd":1000})", "schema"},
  });
}

TEST(ProviderReaders, DevinWindowsPlanAndIdentity) {
  check_table([](const json::Value& v) { return devin_usage_from(v).transform([](auto d) { return d.snapshot; }); },
              {
                  {R"({"userStatus":{"email":"d@x.io","planStatus":{"dailyQuotaRemainingPercent":75,"dailyQuotaResetAtUnix":1893456000.7,)"
                   R"("weeklyQuotaRemainingPercent":"120"},"planInfo":{"teamsTier":"TEAMS_TIER_PRO","planName":"Ignored"}}})",
                   "Day=0.25@2030-01-01T00:00:00Z;Week=0@-; plan=Devin Pro"},
                  {R"({"userStatus":{"email":"d@x.io","planInfo":{"teamsTier":"TEAMS_TIER_TEAMS_ULTIMATE"}}})",
                   " plan=Devin Teams Ultimate"},
                  {R"({"userStatus":{"email":"d@x.io","planInfo":{"teamsTier":"TEAMS_TIER_UNSPECIFIED","planName":"Devin Max"}}})",
                   " plan=Devin Max"},
                  {R"({"userStatus":{"email":"d@x.io","planInfo":{"teamsTier":"TEAMS_TIER_","planName":"Free"}}})",
                   " plan=Devin Free"},
                  {R"({"userStatus":{"planStatus":{"weeklyQuotaRemainingPercent":-20,"weeklyQuotaResetAtUnix":1e300}}})",
                   "Week=1@-; plan=-"},
                  {R"({"userStatus":{"name":"Dee"}})", "schema"},
                  {R"({"user":{}})", "schema"},
              });
  auto named = devin_usage_from(parsed(R"({"userStatus":{"email":"d@x.io","displayName":"Dee D"}})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->email, "d@x.io");
  EXPECT_EQ(named->display_name, "Dee D");
  auto both = devin_usage_from(parsed(R"({"userStatus":{"email":"d@x.io","name":"Dee","displayName":"Dee D"}})"));
  EXPECT_EQ(both->display_name, "Dee");
}

TEST(ProviderReaders, Nous) {
  check_table(nous_usage_from, {
      {R"({"subscription":{"plan":"plus","monthly_credits":200,"credits_remaining":"50","current_period_end":"2030-01-01T00:00:00Z"}})",
       "Month=0.75@2030-01-01T00:00:00Z; plan=Nous Plus"},
      {R"({"subscription":{"plan":"","monthly_credits":0,"credits_remaining":5}})", " plan=Nous "},
      {R"({"subscription":{"monthly_credits":10,"credits_remaining":50}})", "Month=0@-; plan=-"},
      {R"({"user":{"id":"u1"}})", " plan=-"},
      {R"({"subscription":"plus"})", "schema"},
      {R"({"account":{}})", "schema"},
  });
}

TEST(ProviderReaders, Copilot) {
  check_table(copilot_usage_from, {
      {R"({"copilot_plan":"individual_pro","quota_reset_date_utc":"2030-02-01T00:00:00Z","quota_snapshots":{)"
       R"("premium_interactions":{"percent_remaining":80},"chat":{"unlimited":true},"completions":{"entitlement":100,"remaining":"25"}}})",
       "Premium=0.2@2030-02-01T00:00:00Z;Completions=0.75@2030-02-01T00:00:00Z; plan=Copilot Pro+"},
      {R"({"copilot_plan":"individual","quota_reset_date":"2030-02-01","quota_snapshots":{"chat":{"unlimited":"true","percent_remaining":-10}}})",
       "Chat=1@2030-02-01T00:00:00Z; plan=Copilot Pro"},
      {R"({"copilot_plan":"free_limited_copilot","limited_user_reset_date":"2030-02-30",)"
       R"("monthly_quotas":{"chat":50,"completions":0},"limited_user_quotas":{"chat":40,"completions":10}})",
       "Chat=0.2@-; plan=Copilot Free Limited Copilot"},
      {R"({"copilot_plan":"business","quota_snapshots":{"chat":{"entitlement":0,"remaining":0}}})", " plan=Copilot Business"},
      {R"({"copilot_plan":"business","quota_snapshots":{"chat":5}})", "schema"},
      {R"({"copilot_plan":"business","quota_snapshots":{"chat":{"remaining":3}}})", "schema"},
      {R"({"quota_snapshots":{}})", "schema"},
  });
}

TEST(ProviderReaders, GrokExpiryIsWrittenWithANumericOffset) {
  EXPECT_EQ(grok_expiry_text(1893456000000), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(grok_expiry_text(1893456000250), "2030-01-01T00:00:00.250+00:00");
}

// A scripted provider: every route of the five readers and Grok's issuer.
struct ProviderUsage : ::testing::Test {
  std::mutex mutex;
  std::vector<FakeHttpServer::Seen> seen;
  std::string devin_email = "new@devin.io";
  FakeHttpServer provider{[this](const FakeHttpServer::Seen& request) -> FakeHttpServer::Reply {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    const auto auth = request.header("Authorization").value_or("");
    if (request.target == "/v1/billing?format=credits") {
      if (request.header("X-XAI-Token-Auth") != "xai-grok-cli") return {400, {}, ""};
      if (auth != "Bearer grok-fresh") return {401, {}, ""};
      return {200, {}, R"({"config":{"creditUsagePercent":30,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_MONTHLY"}}})"};
    }
    if (request.target == "/oauth2/token") {
      if (request.body != "grant_type=refresh_token&refresh_token=grok-rt%2F1&client_id=grok-client")
        return {400, {}, R"({"error":"invalid_grant"})"};
      return {200, {}, R"({"access_token":"grok-fresh","refresh_token":"grok-rt-2","expires_in":60})"};
    }
    if (request.target == "/auth/exchange_user_api_key") {
      if (auth != "Bearer cursor-key" || request.body != "{}") return {401, {}, ""};
      return {200, {}, R"({"accessToken":"cursor-access"})"};
    }
    if (request.target == "/aiserver.v1.DashboardService/GetCurrentPeriodUsage") {
      if (auth != "Bearer cursor-access" || request.header("Connect-Protocol-Version") != "1") return {401, {}, ""};
      return {200, {}, R"({"planUsage":{"limit":2000,"totalSpend":500},"billingCycleEnd":"1893456000000"})"};
    }
    if (request.target == "/exa.seat_management_pb.SeatManagementService/GetUserStatus") {
      auto body = json::parse(request.body);
      const auto* metadata = body ? body->find("metadata") : nullptr;
      const auto* key = metadata ? metadata->find("apiKey") : nullptr;
      if (!auth.empty() || !key || !key->is_string() || key->as_string() != "devin-key") return {401, {}, ""};
      return {200, {},
              R"({"userStatus":{"email":")" + devin_email +
                  R"(","name":"Dee","planStatus":{"dailyQuotaRemainingPercent":60},"planInfo":{"planName":"Pro"}}})"};
    }
    if (request.target == "/api/oauth/account") {
      if (auth != "Bearer nous-token") return {401, {}, ""};
      return {200, {}, R"({"user":{},"subscription":{"plan":"pro","monthly_credits":100,"credits_remaining":90}})"};
    }
    if (request.target == "/backend-api/wham/usage") {
      if (request.header("chatgpt-account-id") != "acc-h") return {403, {}, ""};
      return {200, {}, R"({"plan_type":"pro","rate_limit":{"primary_window":{"used_percent":20}}})"};
    }
    if (request.target == "/copilot_internal/user") {
      if (auth != "token gh-token" || request.header("User-Agent") != "tessarin") return {401, {}, ""};
      return {200, {}, R"({"copilot_plan":"business","quota_snapshots":{"chat":{"percent_remaining":50}}})"};
    }
    return {404, {}, ""};
  }};
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  env::Environment env = env::Environment::from({{"HOME", home.string()},
                                                 {"HERMES_HOME", (home / "hermes").string()},
                                                 {"TESSARIN_AGENT_PROVIDER_BASE", provider.base()}});
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::shared_ptr<AgentAccounts> accounts;

  ProviderUsage() {
    std::filesystem::create_directories(home);
    accounts = AgentAccounts::open({.locations = live_locations(data, env),
                                    .env = env,
                                    .clock = rt::system_clock(),
                                    .executor = runtime.executor(),
                                    .http = client,
                                    .endpoints = provider_endpoints_from(env)});
  }
  ~ProviderUsage() override { client->shutdown(); }
  Slot save(H harness, std::string key, std::string credentials, std::optional<std::string> store_key = {}) {
    Slot slot{.id = slot_id(harness, key),
              .harness = harness,
              .account_key = key,
              .profile = {.email = key + "@x.io", .display_name = {}, .organization = {}, .plan = {}, .auth_kind = AuthKind::OAuth},
              .credentials = parsed(credentials),
              .saved_at = 1,
              .store_key = std::move(store_key)};
    EXPECT_TRUE(save_slot(data, slot));
    return slot;
  }
  // Hermes's own credential pool, which the list reads in its home.
  void pool(std::string_view providers) {
    std::filesystem::create_directories(home / "hermes");
    std::ofstream(home / "hermes" / "auth.json") << R"({"credential_pool":)" << providers << "}";
  }
  api::AgentAccountsSnapshot list() {
    auto listed = rt::block_on(runtime, accounts->list(true));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
    // The cache file is written behind the answer.
    (void)rt::block_on(runtime, accounts->flush_usage_cache());
    return listed.value_or(api::AgentAccountsSnapshot{});
  }
  std::optional<api::AgentAccount> account(const api::AgentAccountsSnapshot& s, H h, std::string_view key) {
    for (const auto& a : s.accounts)
      if (a.harness == h && a.id == slot_id(h, key)) return a;
    return std::nullopt;
  }
  // The recorded outcome of a login: its windows, or its error as stored.
  std::string outcome(H h, std::string_view key) {
    const auto cache = load_usage_cache(data);
    auto it = cache.find(usage_cache_key(h, key));
    if (it == cache.end()) return "not probed";
    if (it->second.error) return json::write(*it->second.error);
    return it->second.usage ? windows_text(*it->second.usage) : "nothing";
  }
  int asked(std::string_view target) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.target == target; }));
  }
};

TEST_F(ProviderUsage, EachProviderIsAskedWithItsOwnRequest) {
  save(H::Cursor, "cursor-a", R"({"apiKey":"cursor-key","email":"c@x.io"})");
  const auto claims = bytes::base64url_encode(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-h"}})");
  pool(R"({"nous":[{"id":"b","auth_type":"oauth","access_token":"nous-token"}],)"
       R"("openai-codex":[{"id":"h","auth_type":"oauth","access_token":"e30.)" + claims + R"(.sig"}]})");
  save(H::Pi, "copilot-c", R"({"type":"oauth","refresh":"gh-token","access":"short-lived"})", "github-copilot");
  const auto listed = list();
  EXPECT_EQ(outcome(H::Cursor, "cursor-a"), "Month=0.25@2030-01-01T00:00:00Z; plan=-");
  EXPECT_EQ(outcome(H::Hermes, "nous:b"), "Month=0.1@-; plan=Nous Pro");
  EXPECT_EQ(outcome(H::Hermes, "openai-codex:h"), "Session=0.2@-; plan=ChatGPT Pro") << "the account id from its token";
  EXPECT_EQ(outcome(H::Pi, "copilot-c"), "Chat=0.5@-; plan=Copilot Business");
  ASSERT_TRUE(account(listed, H::Hermes, "nous:b"));
  EXPECT_EQ(account(listed, H::Hermes, "nous:b")->plan_label, "Nous Pro") << "Hermes's pooled logins are probed too";
  EXPECT_EQ(asked("/auth/exchange_user_api_key"), 1);
}

TEST_F(ProviderUsage, ErrorsBeforeAnyRequestAreRecordedWithoutAsking) {
  save(H::Cursor, "cursor-expired", R"({"apiKey":"cursor-key","apiKeyExpiresAtMs":1})");
  save(H::Cursor, "cursor-elsewhere", R"({"apiKey":"cursor-key","backendUrl":"https://api2.cursor.sh.evil.io"})");
  save(H::Devin, "devin-elsewhere", R"({"windsurf_api_key":"devin-key","api_server_url":"https://evil.io"})");
  pool(R"({"nous":[{"id":"key","auth_type":"api_key","access_token":"t"},)"
       R"({"id":"portal","auth_type":"oauth","access_token":"nous-token","portal_base_url":"https://nous.evil.io"}],)"
       R"("anthropic":[{"id":"other","auth_type":"oauth","access_token":"t"}]})");
  save(H::Opencode, "opencode-claude", R"({"type":"oauth","access":"t"})", "anthropic");
  save(H::Opencode, "opencode-ghe", R"({"type":"oauth","refresh":"gh-token","enterpriseUrl":"a.b.ghe.com"})", "github-copilot");
  save(H::Grok, "grok-nokey", R"({"refresh_token":"r"})");
  (void)list();
  EXPECT_EQ(outcome(H::Cursor, "cursor-expired"), R"({"kind":"no-credentials","why":"key-expired"})");
  EXPECT_EQ(outcome(H::Cursor, "cursor-elsewhere"), R"({"kind":"untrusted-endpoint"})");
  EXPECT_EQ(outcome(H::Devin, "devin-elsewhere"), R"({"kind":"untrusted-endpoint"})");
  EXPECT_EQ(outcome(H::Hermes, "nous:key"), R"({"kind":"no-credentials","why":"api-key"})");
  EXPECT_EQ(outcome(H::Hermes, "nous:portal"), R"({"kind":"untrusted-endpoint"})");
  EXPECT_EQ(outcome(H::Hermes, "anthropic:other"), R"({"kind":"no-credentials","why":"unsupported"})");
  EXPECT_EQ(outcome(H::Opencode, "opencode-claude"), R"({"kind":"no-credentials","why":"unsupported"})");
  EXPECT_EQ(outcome(H::Opencode, "opencode-ghe"), R"({"kind":"untrusted-endpoint"})");
  EXPECT_EQ(outcome(H::Grok, "grok-nokey"), R"({"kind":"no-credentials","why":"missing"})");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen.empty()) << seen.front().target;
}

TEST_F(ProviderUsage, ARefusedGrokLoginIsRefreshedAtItsIssuerAndProbedAgain) {
  save(H::Grok, "grok-a",
       R"({"key":"grok-old","refresh_token":"grok-rt/1","oidc_client_id":"grok-client","oidc_issuer":")" + provider.base() +
           R"(/","expires_at":"2000-01-01T00:00:00+00:00","user_id":"u-a"})",
       provider.base());
  save(H::Grok, "grok-untrusted",
       R"({"key":"grok-old","refresh_token":"r","oidc_client_id":"c","oidc_issuer":"https://auth.x.ai.evil.io"})");
  save(H::Grok, "grok-refused", R"({"key":"grok-old","refresh_token":"wrong","oidc_client_id":"grok-client"})");
  const auto before = now_ms();
  (void)list();
  EXPECT_EQ(outcome(H::Grok, "grok-a"), "Month=0.3@-; plan=-");
  EXPECT_EQ(outcome(H::Grok, "grok-untrusted"), R"({"kind":"untrusted-endpoint"})");
  EXPECT_EQ(outcome(H::Grok, "grok-refused"), R"({"kind":"unauthorized","status":400})")
      << "the default issuer is the fake too; a 400 from it reads as unauthorized";
  EXPECT_EQ(asked("/oauth2/token"), 2);
  auto slot = read_slot(data, H::Grok, slot_id(H::Grok, "grok-a"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->credentials.find("key")->as_string(), "grok-fresh");
  EXPECT_EQ(slot->credentials.find("refresh_token")->as_string(), "grok-rt-2");
  EXPECT_EQ(slot->credentials.find("user_id")->as_string(), "u-a") << "other members stay";
  const auto expires = slot->credentials.find("expires_at")->as_string();
  EXPECT_TRUE(expires.ends_with("+00:00")) << expires;
  const auto expires_ms = parse_rfc3339_ms(expires).value();
  EXPECT_GE(expires_ms, before + 60'000 - 1000);
  EXPECT_LE(expires_ms, now_ms() + 60'000);
  EXPECT_GE(slot->saved_at, before);
}

TEST_F(ProviderUsage, DevinsReportedProfileIsWrittenBackOnlyWhenItChanged) {
  save(H::Devin, "devin-a", R"({"windsurf_api_key":"devin-key"})");
  auto listed = list();
  EXPECT_EQ(outcome(H::Devin, "devin-a"), "Day=0.4@-; plan=Devin Pro");
  auto slot = read_slot(data, H::Devin, slot_id(H::Devin, "devin-a"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->profile.email, "new@devin.io");
  EXPECT_EQ(slot->profile.display_name, "Dee");
  EXPECT_EQ(slot->profile.plan, "Devin Pro");
  EXPECT_GT(slot->saved_at, 1);
  EXPECT_EQ(account(listed, H::Devin, "devin-a")->email, "new@devin.io") << "the list reads the slot again";

  // The same answer again: nothing to write. Past the 30 s freshness the
  // login is probed again; the slot keeps its savedAt.
  {
    std::lock_guard lock(accounts->usage_state().cache_mutex);
    for (auto& [key, entry] : accounts->usage_state().cache) entry.checked_at -= 60'000;
  }
  (void)list();
  EXPECT_EQ(asked("/exa.seat_management_pb.SeatManagementService/GetUserStatus"), 2);
  auto again = read_slot(data, H::Devin, slot_id(H::Devin, "devin-a"));
  EXPECT_EQ(again->saved_at, slot->saved_at);
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
