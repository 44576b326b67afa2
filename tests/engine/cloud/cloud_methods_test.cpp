// The Cloud family against the fake edge: every method answers its reply
// form, signed out every method is refused with the sign-in text, the
// edge's failures reach the caller as display texts, and what must never
// travel (an API key in an answer or log, a bearer over a redirect or to a
// non-loopback http host) does not. Every request waits for a permit of
// the sync admission budget, and a 2xx answer announces the network
// reachable.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/system_events.hpp"
#include "engine/cloud/cloud_chats.hpp"
#include "sync/budget/budget.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/cloud/cloud_fixture.hpp"

namespace tessarin::engine::cloud {
namespace {

using Cloud = testing::CloudFixture;

TokenSource fixed(std::string token) {
  return [token]() -> rt::Awaitable<Result<std::string>> { co_return token; };
}

TEST_F(Cloud, EveryMethodAnswersTheEdgesRecord) {
  struct Case {
    std::string_view method, params;
    std::string want;
  };
  const Case cases[] = {
      {"CloudStatus", "null",
       R"({"state":"ready","deviceId":"cloud-machine1","awakeSessions":1,"maxAwakeSessions":3,"available":true,"credits":12.5})"},
      {"CloudEnable", "{}",
       R"({"state":"ready","deviceId":"cloud-machine1","awakeSessions":1,"maxAwakeSessions":3,"available":true,"credits":12.5})"},
      {"CloudDelete", "null", R"({"state":"deleting","awakeSessions":0,"maxAwakeSessions":3,"available":true})"},
      {"CloudSessionWake", R"({"chatId":"chat-0"})", test::FakeEdge::session_json(0)},
      {"CloudSessionSleep", R"({"chatId":"chat-0"})", test::FakeEdge::session_json(0)},
      {"CloudSessionDelete", R"({"chatId":"chat-0"})", test::FakeEdge::session_json(0)},
      {"CloudSessionWake", "null", "err: bad params: missing field `chatId`"},
      {"CloudUsage", "null",
       R"({"from":"2026-12-01","to":"2026-12-20","days":[{"day":"2026-12-01","credits":1.5}],"credits":1.5,"balance":40.0,"available":true})"},
      {"BillingStatus", "null",
       R"({"available":true,"credits":{"monthly":10.0,"monthlyTotal":100.0,"extra":0.0,"total":10.0},"plans":[{"id":"pro","name":"Pro","priceCents":2000,"monthlyCredits":100.0}],"pack":{"priceCents":1000,"credits":50.0},"hasCustomer":false})"},
      {"BillingCheckout", R"({"kind":"subscription","plan":"pro"})", R"({"url":"https://pay.example/checkout/1"})"},
      {"BillingCheckout", R"({"kind":"credits","packs":2})", R"({"url":"https://pay.example/checkout/1"})"},
      {"BillingCheckout", R"({"kind":"subscription"})", "err: " + std::string(checkout_expected)},
      {"BillingCheckout", R"({"kind":"credits","plan":"pro"})", "err: " + std::string(checkout_expected)},
      {"BillingPortal", "null", R"({"url":"https://pay.example/portal"})"},
      {"GithubConnectStart", "null",
       R"({"flowId":"flow-1","userCode":"ABCD-1234","verificationUri":"https://github.com/login/device","intervalSecs":5,"expiresAt":1700000900000})"},
      {"GithubConnectPoll", R"({"flowId":"flow-1"})", R"({"state":"connected","account":"octocat"})"},
      {"GithubConnectPoll", "null", "err: bad params: missing field `flowId`"},
      {"VaultConnectCodex", "null", "err: " + std::string(cloud_logins_unavailable)},
  };
  edge.set_sessions(2);
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << c.params;
  EXPECT_EQ(call("CloudSessions", "null"),
            R"({"sessions":[)" + test::FakeEdge::session_json(0) + "," + test::FakeEdge::session_json(1) +
                R"(],"available":true})");
  // What the edge was sent for the checkout: only the fields of its kind.
  auto checkouts = edge.seen("POST", edge.org_route("/billing/checkout"));
  ASSERT_EQ(checkouts.size(), 2u);
  EXPECT_EQ(checkouts[0].body, R"({"kind":"subscription","plan":"pro"})");
  EXPECT_EQ(checkouts[1].body, R"({"kind":"credits","packs":2})");
}

TEST_F(Cloud, VaultCallsSendTheirDevicesAndNeverEchoTheKey) {
  const std::string vault = call("VaultStatus", "null");
  EXPECT_EQ(vault.substr(0, 30), R"({"connections":[{"provider":"c)");
  EXPECT_EQ(call("VaultPutApiKey", R"({"provider":"anthropic-key","key":"  sk-ant-secret  ","authorizedDevices":["d1"]})"),
            vault);
  EXPECT_EQ(call("VaultPutApiKey", R"({"provider":"anthropic-key","key":"   "})"), "err: Paste an API key first.");
  EXPECT_EQ(call("VaultPutApiKey", R"({"provider":"openai-key","key":"sk one"})"),
            "err: That doesn't look like an API key (it contains spaces).");
  EXPECT_EQ(call("VaultAuthorize", R"({"provider":"codex","authorizedDevices":["d1","d2"]})"), vault);
  EXPECT_EQ(call("VaultDisconnect", R"({"provider":"github"})"), vault);
  EXPECT_EQ(call("VaultRevokeDevice", R"({"deviceId":"d/2"})"), vault);

  auto puts = edge.seen("PUT", edge.org_route("/vault/keys/anthropic-key"));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"authorizedDevices":["d1"],"key":"sk-ant-secret"})");
  EXPECT_EQ(edge.seen("PUT", edge.org_route("/vault/connections/codex/devices"))[0].body,
            R"({"authorizedDevices":["d1","d2"]})");
  EXPECT_EQ(edge.seen("DELETE", edge.org_route("/vault/connections/github")).size(), 1u);
  // The device id is one encoded segment.
  EXPECT_EQ(edge.seen("DELETE", edge.org_route("/vault/devices/d%2F2")).size(), 1u);
}

TEST_F(Cloud, SignedOutEveryMethodIsRefusedWithTheSignInText) {
  const std::string refusal = "err: " + std::string(dispatch::cloud_needs_sign_in);
  auto local = access(api::WorkspaceScope::Local);
  auto blank_org = access(api::WorkspaceScope::Development, "  ");
  auto no_org = access(api::WorkspaceScope::Synced, std::nullopt);
  for (std::string_view method : {"CloudStatus", "CloudSessions", "CloudUsage", "BillingStatus", "VaultStatus",
                                  "VaultPutApiKey", "GithubConnectPoll", "VaultConnectClaude"}) {
    EXPECT_EQ(call(method, "null", local), refusal) << method;
    EXPECT_EQ(call(method, "null", blank_org), refusal) << method;
    EXPECT_EQ(call(method, "null", no_org), refusal) << method;
  }
  EXPECT_EQ(edge.requests().size(), 0u);
}

TEST_F(Cloud, EdgeFailuresBecomeDisplayTexts) {
  edge.fail_next("GET /cloud", 503, R"({"error":"Cloud is under maintenance"})");
  EXPECT_EQ(call("CloudStatus", "null"), R"(err: Cloud is under maintenance)");
  edge.fail_next("GET /cloud", 500, "<html>oops</html>");
  EXPECT_EQ(call("CloudStatus", "null"), "err: Tessarin Cloud answered HTTP 500");
  edge.set("GET /billing", R"({"available":true})");
  EXPECT_EQ(call("BillingStatus", "null"), "err: Tessarin Cloud sent an unreadable answer: missing field `credits`");
  // A wrong token is the edge's refusal, not a crash or a success.
  EXPECT_EQ(call("CloudStatus", "null", access(api::WorkspaceScope::Development, "org-1", "tok-wrong")),
            "err: unauthorized");
}

TEST_F(Cloud, SlowAnswersEndAtTheClientsLimit) {
  edge.slow("GET /cloud", std::chrono::milliseconds(1500));
  CloudClient hurried(CloudClientConfig{.org_id = "org-1",
                                        .base_url = edge.base(),
                                        .http = http,
                                        .token = fixed("tok-edge"),
                                        .timeout = std::chrono::milliseconds(200)});
  auto status = run(hurried.status());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with(unreachable_prefix)) << status.error().message();
}

TEST_F(Cloud, RequestsPassTheAdmissionBudgetAndA2xxAnnouncesReachable) {
  sync::Budget budget(rt::system_clock());
  CloudClient admitted(CloudClientConfig{
      .org_id = "org-1", .base_url = edge.base(), .http = http, .token = fixed("tok-edge"), .budget = &budget});
  // Every HTTP permit is taken: the call waits without reaching the edge.
  std::vector<sync::Admission> held;
  for (std::uint64_t i = 0; i < sync::Budget::http_limit; ++i) {
    auto permit = run(budget.admit(sync::Pool::http));
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  auto reachable = rt::subscribe_network_reachable();
  std::optional<Result<api::CloudStatus>> answer;
  // Named: the coroutine reads its captures while it waits.
  auto ask = [&]() -> rt::Awaitable<void> { answer.emplace(co_await admitted.status()); };
  auto waiting = rt::spawn(runtime.executor(), ask());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(edge.count(edge.org_route("/cloud")), 0u) << "a request went out without a permit";
  EXPECT_FALSE(answer);

  held.pop_back();  // one permit back: the call goes
  (void)rt::block_on(runtime, waiting.join());
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
  EXPECT_EQ(edge.count(edge.org_route("/cloud")), 1u);
  EXPECT_TRUE(reachable.try_recv()) << "a 2xx answer announces the network reachable";
  EXPECT_EQ(budget.stats().http, held.size()) << "the call gave its permit back";

  // A refusal reached the edge too, but says nothing of the network.
  edge.fail_next("GET /cloud", 503);
  EXPECT_FALSE(run(admitted.status()));
  EXPECT_FALSE(reachable.try_recv());
}

TEST_F(Cloud, NoRedirectIsFollowedWithTheBearerAndPlainHttpGoesToLoopbackOnly) {
  test::FakeHttpServer elsewhere;
  elsewhere.set("/v1/orgs/org-1/cloud", test::FakeHttpServer::Reply(
                                             302, {{"Location", edge.base() + "/v1/orgs/org-1/cloud"}}, ""));
  auto token = fixed("tok-edge");
  CloudClient redirected(CloudClientConfig{.org_id = "org-1", .base_url = elsewhere.base(), .http = http, .token = token});
  auto status = run(redirected.status());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), redirect_refused);
  EXPECT_EQ(edge.requests().size(), 0u);

  CloudClient remote(CloudClientConfig{.org_id = "org-1", .base_url = "http://192.0.2.1:9", .http = http, .token = token});
  auto refused = run(remote.status());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(unreachable_prefix)) << refused.error().message();
  EXPECT_NE(refused.error().message().find("http"), std::string::npos) << refused.error().message();
}

TEST_F(Cloud, QueriesAndRepositoryNamesGoIntoUrlsEncoded) {
  auto c = client();
  auto repos = run(c.list_github_repos(std::string("a&b=c d")));
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].full_name, "acme/widgets");
  auto branches = run(c.list_branches("acme/widgets?x=1"));
  ASSERT_TRUE(branches) << branches.error().message();
  EXPECT_EQ(branches->size(), 2u);
  auto usage = run(c.usage(api::UsageParams{.from = "2026-12-01T00:00:00+01:00", .to = std::nullopt}));
  ASSERT_TRUE(usage);
  std::vector<std::string> targets;
  for (auto& s : edge.requests()) targets.push_back(s.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/orgs/org-1/github/repos?query=a%26b%3Dc%20d",
                                               "/v1/orgs/org-1/github/branches?repo=acme%2Fwidgets%3Fx%3D1",
                                               "/v1/orgs/org-1/cloud/usage?from=2026-12-01T00%3A00%3A00%2B01%3A00"}));
}

TEST_F(Cloud, CodexAndClaudeLoginsAreHandedOverToTheVault) {
  // The agent sign-ins' side, as the hand-over sees it: a login that finishes.
  std::vector<std::string> kinds;
  auto logins = std::make_shared<CloudLogins>();
  logins->start = [&kinds](std::string kind, LoginHandOver hand_over) -> rt::Awaitable<Result<api::AgentLoginStart>> {
    kinds.push_back(kind);
    json::Value login = kind == "codex" ? *json::parse(R"({"tokens":{"access_token":"at"}})")
                                        : *json::parse(R"({"credentials":{"k":1},"profile":{"email":"e"}})");
    auto stored = co_await hand_over(std::move(login));
    if (!stored) co_return fail(stored.error());
    co_return api::AgentLoginStart{.login_id = "l-" + kind, .url = "https://login", .mode = api::AgentLoginMode::Browser};
  };
  EXPECT_EQ(call("VaultConnectCodex", R"({"authorizedDevices":["d1"]})", nullptr, logins),
            R"({"loginId":"l-codex","url":"https://login","mode":"browser"})");
  EXPECT_EQ(call("VaultConnectClaude", "null", nullptr, logins),
            R"({"loginId":"l-claude-code","url":"https://login","mode":"browser"})");
  EXPECT_EQ(kinds, (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_EQ(edge.seen("POST", edge.org_route("/vault/logins/codex"))[0].body,
            R"({"authorizedDevices":["d1"],"login":{"authJson":{"tokens":{"access_token":"at"}}}})");
  EXPECT_EQ(edge.seen("POST", edge.org_route("/vault/logins/claude"))[0].body,
            R"({"authorizedDevices":[],"login":{"credentials":{"k":1},"profile":{"email":"e"}}})");

  auto other = run(cloud_login_hand_over(client(), "grok", {})(json::Value()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "grok sign-ins can't be connected to Cloud");
}

}  // namespace
}  // namespace tessarin::engine::cloud
