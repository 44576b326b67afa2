// Forced account lists against a scripted provider on loopback: Claude's
// and ChatGPT's usage windows on the listed logins, a saved Claude login
// refused as unauthorized refreshed and probed again (a live one not), an
// API key recorded without a request, the 30-second freshness and the
// rate-limit back-off, the cache file, and the reset time a turn stopped
// at its limit waits for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/limit_reset.hpp"
#include "engine/agent_accounts/usage/usage_probes.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using test::FakeHttpServer;
using H = HarnessKind;

constexpr std::string_view claude_usage =
    R"({"five_hour":{"utilization":100,"resets_at":"2099-01-01T00:00:00+02:00"},"seven_day":{"utilization":40}})";

struct UsageFixture : ::testing::Test {
  std::mutex mutex;
  std::map<std::string, int> asked;
  FakeHttpServer provider{[this](const FakeHttpServer::Seen& seen) -> FakeHttpServer::Reply {
    std::lock_guard lock(mutex);
    const auto bearer = seen.header("Authorization").value_or("");
    ++asked[seen.target + " " + bearer];
    if (seen.target == "/api/oauth/usage") {
      if (bearer == "Bearer fresh-token" || bearer == "Bearer live-token") return {200, {}, std::string(claude_usage)};
      if (bearer == "Bearer limited") return {429, {{"Retry-After", "120"}}, ""};
      return {401, {}, ""};
    }
    if (seen.target == "/v1/oauth/token") {
      auto body = json::parse(seen.body);
      const auto* rt = body ? body->find("refresh_token") : nullptr;
      if (rt && rt->is_string() && rt->as_string() == "rt-old")
        return {200, {}, R"({"access_token":"fresh-token","expires_in":60})"};
      return {400, {}, R"({"error":"invalid_grant"})"};
    }
    if (seen.target == "/backend-api/wham/usage") {
      if (seen.header("chatgpt-account-id") != "acc-1") return {403, {}, ""};
      return {200, {},
              R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":50,"limit_window_seconds":18000,)"
              R"("reset_at":4070908800},"secondary_window":{"used_percent":10,"limit_window_seconds":604800}}})"};
    }
    return {404, {}, ""};
  }};
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  env::Environment env = env::Environment::from({{"HOME", home.string()}, {"TESSARIN_AGENT_PROVIDER_BASE", provider.base()}});
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::shared_ptr<AgentAccounts> accounts;

  UsageFixture() {
    std::filesystem::create_directories(home);
    open();
  }
  ~UsageFixture() override { client->shutdown(); }
  void open() {
    accounts = AgentAccounts::open({.locations = live_locations(data, env),
                                    .env = env,
                                    .clock = rt::system_clock(),
                                    .executor = runtime.executor(),
                                    .http = client,
                                    .endpoints = provider_endpoints_from(env)});
  }
  void save(H harness, std::string key, std::string credentials) {
    Slot slot{.id = slot_id(harness, key),
              .harness = harness,
              .account_key = key,
              .profile = {.email = key + "@x.io", .display_name = {}, .organization = {}, .plan = {}, .auth_kind = AuthKind::OAuth},
              .credentials = json::parse(credentials).value(),
              .saved_at = 1};
    ASSERT_TRUE(save_slot(data, slot));
  }
  api::AgentAccountsSnapshot list(bool force) {
    auto listed = rt::block_on(runtime, accounts->list(force));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
    // The cache file is written behind the answer.
    (void)rt::block_on(runtime, accounts->flush_usage_cache());
    return listed.value_or(api::AgentAccountsSnapshot{});
  }
  const api::AgentAccount& account(const api::AgentAccountsSnapshot& s, H h, std::string_view key) {
    for (const auto& a : s.accounts)
      if (a.harness == h && a.id == slot_id(h, key)) return a;
    ADD_FAILURE() << "no account " << key;
    static api::AgentAccount none;
    return none;
  }
  int count(const std::string& what) {
    std::lock_guard lock(mutex);
    return asked[what];
  }
};

TEST_F(UsageFixture, AForcedListProbesEverySavedLoginOnce) {
  save(H::ClaudeCode, "claude-a", R"({"claudeAiOauth":{"accessToken":"old-token","refreshToken":"rt-old","expiresAt":1}})");
  save(H::Codex, "chatgpt-b", R"({"tokens":{"access_token":"chatgpt-token","account_id":"acc-1"}})");
  const auto api_key = "api-key:" + short_hash("sk-x");
  save(H::Codex, api_key, R"({"OPENAI_API_KEY":"sk-x"})");

  auto before = list(false);
  EXPECT_TRUE(account(before, H::ClaudeCode, "claude-a").usage_windows.empty());
  EXPECT_FALSE(std::filesystem::exists(usage_cache_path(data))) << "an unforced list probes nothing";

  auto listed = list(true);
  const auto& claude = account(listed, H::ClaudeCode, "claude-a");
  ASSERT_EQ(claude.usage_windows.size(), 2u);
  EXPECT_EQ(claude.usage_windows[0],
            (api::AgentUsageWindow{.label = "Session", .used_fraction = 1.0f, .resets_at = "2098-12-31T22:00:00Z"}));
  EXPECT_EQ(claude.usage_windows[1], (api::AgentUsageWindow{.label = "Week", .used_fraction = 0.4f, .resets_at = {}}));
  EXPECT_TRUE(claude.usage_fetched_at);
  EXPECT_FALSE(claude.usage_error);
  EXPECT_EQ(count("/api/oauth/usage Bearer old-token"), 1);
  EXPECT_EQ(count("/api/oauth/usage Bearer fresh-token"), 1) << "refreshed, then asked again";
  auto slot = read_slot(data, H::ClaudeCode, slot_id(H::ClaudeCode, "claude-a"));
  ASSERT_TRUE(slot);
  const auto* oauth = slot->credentials.find("claudeAiOauth");
  EXPECT_EQ(oauth->find("accessToken")->as_string(), "fresh-token");
  EXPECT_EQ(oauth->find("refreshToken")->as_string(), "rt-old") << "kept when the answer has none";

  const auto& chatgpt = account(listed, H::Codex, "chatgpt-b");
  ASSERT_EQ(chatgpt.usage_windows.size(), 2u);
  EXPECT_EQ(chatgpt.usage_windows[0].label, "Session");
  EXPECT_EQ(chatgpt.usage_windows[0].resets_at, "2099-01-01T00:00:00Z");
  EXPECT_EQ(chatgpt.usage_windows[1].label, "Week");
  EXPECT_EQ(chatgpt.plan_label, "ChatGPT Plus");
  EXPECT_EQ(account(listed, H::Codex, api_key).usage_error, "API keys have no plan usage");

  struct stat st {};
  ASSERT_EQ(::stat(usage_cache_path(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Checked a moment ago: nothing is asked again, and the usage stays known.
  auto again = list(true);
  EXPECT_EQ(count("/api/oauth/usage Bearer fresh-token"), 1);
  EXPECT_EQ(count("/backend-api/wham/usage Bearer chatgpt-token"), 1);
  EXPECT_EQ(account(again, H::ClaudeCode, "claude-a").usage_windows, claude.usage_windows);
  // And a new engine reads it from the file.
  open();
  EXPECT_EQ(account(list(false), H::Codex, "chatgpt-b").usage_windows, chatgpt.usage_windows);
}

TEST_F(UsageFixture, ALiveClaudeLoginIsNotRefreshedAndARateLimitBacksOff) {
  // Claude Code's own login is this account: its refresh is Claude Code's.
  std::filesystem::create_directories(home / ".claude");
  std::ofstream(home / ".claude.json") << R"({"oauthAccount":{"accountUuid":"live-d","emailAddress":"d@x.io"}})";
  std::ofstream(home / ".claude" / ".credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"expired-live","refreshToken":"rt-old","expiresAt":4102444800000}})";
  save(H::ClaudeCode, "limited-e", R"({"claudeAiOauth":{"accessToken":"limited","refreshToken":"rt-e","expiresAt":1}})");
  auto listed = list(true);
  const auto& live = account(listed, H::ClaudeCode, "live-d");
  EXPECT_TRUE(live.active);
  EXPECT_EQ(live.usage_error, "Session expired — it refreshes the next time claude runs");
  EXPECT_EQ(count("/v1/oauth/token "), 0) << "no refresh of a live login";
  EXPECT_EQ(account(listed, H::ClaudeCode, "limited-e").usage_error, "Rate limited by Anthropic — retrying in 2m");
}

TEST(LimitReset, TheLatestUsedUpWindowWithin35Days) {
  const auto now = parse_rfc3339("2030-01-01T00:00:00Z").value();
  auto snapshot = [](std::vector<api::AgentUsageWindow> windows, int actives = 1) {
    api::AgentAccountsSnapshot s;
    for (int i = 0; i < actives; ++i)
      s.accounts.push_back({.id = "a" + std::to_string(i), .harness = H::ClaudeCode, .active = true, .usage_windows = windows});
    s.accounts.push_back({.id = "other", .harness = H::Codex, .active = true,
                          .usage_windows = {{"Session", 1.0f, "2030-01-02T00:00:00Z"}}});
    return s;
  };
  auto at = [&](const api::AgentAccountsSnapshot& s) {
    auto t = reset_time_of(s, H::ClaudeCode, now);
    return t ? format_rfc3339(t->at) : std::string("none");
  };
  EXPECT_EQ(at(snapshot({{"Session", 0.995f, "2030-01-01T05:00:00Z"}})), "2030-01-01T05:00:00Z");
  EXPECT_EQ(at(snapshot({{"Session", 0.9949f, "2030-01-01T05:00:00Z"}})), "none");
  EXPECT_EQ(at(snapshot({{"Session", std::nanf(""), "2030-01-01T05:00:00Z"}})), "none");
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, std::nullopt}, {"Week", 1.0f, "2030-01-03T00:00:00Z"}})),
            "2030-01-03T00:00:00Z");
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-01-01T05:00:00Z"}, {"Week", 1.0f, "2030-01-03T00:00:00Z"}})),
            "2030-01-03T00:00:00Z");
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-01-01T05:00:00Z"}, {"Month", 1.0f, "2030-03-01T00:00:00Z"}})), "none");
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-01-01T00:00:00Z"}})), "none") << "now is no wait";
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-02-05T00:00:00Z"}})), "2030-02-05T00:00:00Z") << "exactly 35 days";
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-02-05T00:00:00.000000001Z"}})), "none");
  EXPECT_EQ(at(snapshot({{"Session", 1.0f, "2030-01-01T05:00:00Z"}}, 2)), "none") << "two active accounts";
  EXPECT_EQ(at(snapshot({}, 0)), "none");
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
