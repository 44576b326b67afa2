// OpenCode and Pi provider logins: the address check a login's own server
// must pass, the offline ChatGPT identity, the lookups at Anthropic and
// GitHub against a loopback fake (what is remembered, for how long, what is
// never asked), and the account list's live entries built from them.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/provider_endpoints.hpp"
#include "engine/agent_accounts/provider_identities.hpp"
#include "support/agent_credentials.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(TrustedEndpointTest, WhereALoginsTokenMayGo) {
  constexpr std::array<std::string_view, 2> listed{"windsurf.com", "codeium.com"};
  const std::span<const std::string_view> list(listed);
  struct Case {
    const char* address;
    bool with_list;
    bool loopback;
    const char* result;  // nullptr: refused
  };
  const Case cases[] = {
      {"  acme.ghe.com//  ", false, false, "https://acme.ghe.com"},
      {"https://acme.ghe.com/", false, false, "https://acme.ghe.com/"},
      {"team.acme.ghe.com", false, false, nullptr},
      {"ghe.com", false, false, nullptr},
      {"https://evil-ghe.com", false, false, nullptr},
      {"windsurf.com", true, false, nullptr},
      {"https://SERVER.Windsurf.COM.", true, false, "https://SERVER.Windsurf.COM."},
      {"https://a.b.codeium.com:443", true, false, "https://a.b.codeium.com:443"},
      {"https://notwindsurf.com", true, false, nullptr},
      {"https://windsurf.com/api", true, false, nullptr},
      {"https://windsurf.com/?q=1", true, false, nullptr},
      {"https://windsurf.com/#f", true, false, nullptr},
      {"https://user:pw@windsurf.com", true, false, nullptr},
      {"https://windsurf.com:8443", true, false, nullptr},
      {"http://windsurf.com", true, false, nullptr},
      {"http://127.0.0.1:8123", true, false, nullptr},
      {"http://127.0.0.1:8123", true, true, "http://127.0.0.1:8123"},
      {"http://localhost:1", false, true, "http://localhost:1"},
      {"http://10.0.0.1:80", false, true, nullptr},
      {"not a url at all", false, false, nullptr},
  };
  for (const auto& c : cases) {
    auto url = trusted_endpoint(c.address, c.with_list ? std::optional(list) : std::nullopt, c.loopback);
    if (!c.result) {
      EXPECT_FALSE(url) << c.address;
    } else {
      ASSERT_TRUE(url) << c.address;
      EXPECT_EQ(std::string(url->buffer()), c.result) << c.address;
    }
  }
}

TEST(ProviderIdentityTest, ChatGptEntriesAndApiBases) {
  const std::string access =
      test::unsigned_jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-1","chatgpt_plan_type":"plus"},)"
                         R"("https://api.openai.com/profile":{"email":"o@x.io"}})");
  auto login = chatgpt_identity("openai", parse(R"({"type":"oauth","access":")" + access + R"("})"), std::nullopt);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->account_key, "openai:acc-1");
  EXPECT_EQ(login->profile.email, "o@x.io");
  EXPECT_EQ(login->profile.plan, "ChatGPT Plus");
  EXPECT_EQ(login->store_key, "openai");
  auto named = chatgpt_identity("openai-codex", parse(R"({"access":")" + access + R"(","accountId":"own"})"), std::nullopt);
  EXPECT_EQ(named->account_key, "openai-codex:own");
  auto bare = chatgpt_identity("openai", parse(R"({"access":"no-claims","accountId":"a"})"), std::nullopt);
  EXPECT_EQ(bare->profile.email, "ChatGPT account");
  EXPECT_EQ(bare->profile.plan, "ChatGPT");
  EXPECT_FALSE(chatgpt_identity("openai", parse(R"({"access":"no-claims"})"), std::nullopt));
  EXPECT_FALSE(chatgpt_identity("openai", parse(R"({"access":7})"), std::nullopt));

  EXPECT_EQ(github_api_base(parse("{}"), "https://api.github.com/", false), "https://api.github.com");
  EXPECT_EQ(github_api_base(parse(R"({"enterpriseUrl":"Acme.ghe.com"})"), "x", false), "https://api.acme.ghe.com");
  EXPECT_FALSE(github_api_base(parse(R"({"enterpriseUrl":"https://github.acme.internal"})"), "x", false));
  EXPECT_EQ(github_api_base(parse(R"({"enterpriseUrl":"http://127.0.0.1:9/"})"), "x", true), "http://127.0.0.1:9");

  EXPECT_EQ(provider_number(HarnessKind::Pi, "anthropic"), 1);
  EXPECT_EQ(provider_number(HarnessKind::Opencode, "github-copilot"), 2);
  EXPECT_FALSE(provider_number(HarnessKind::Opencode, "anthropic"));
  EXPECT_EQ(entry_token(parse(R"({"access":"a","refresh":"r"})")), "r");
  EXPECT_EQ(entry_token(parse(R"({"access":"a","refresh":""})")), "a");
}

struct LookupFixture : ::testing::Test {
  test::FakeHttpServer provider;
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  ProviderEndpoints endpoints{.claude_profile_url = provider.base() + "/api/oauth/profile",
                              .github_api_url = provider.base(),
                              .allow_loopback_http = true};
  IdentityLookups lookups;
  test::TempDir data;

  ~LookupFixture() override { client->shutdown(); }

  std::optional<CapturedLogin> identify(std::string provider_name, std::string entry, HarnessKind harness, int cls) {
    ProviderLookup lookup{*client, endpoints, lookups, clock, data.path()};
    auto found = rt::block_on(runtime, provider_login_identity(lookup, provider_name, parse(entry), harness, cls));
    return found ? *found : std::nullopt;
  }
  std::size_t asked(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& seen : provider.requests()) n += seen.target == target ? 1 : 0;
    return n;
  }
};

TEST_F(LookupFixture, AnthropicProfileNamesTheLoginAndFailuresWaitFiveMinutes) {
  const std::string entry = R"({"type":"oauth","access":"sk-ant-oat-1","refresh":"sk-ant-ort-1","expires":0})";
  provider.set("/api/oauth/profile", {500, {}, "down"});
  EXPECT_FALSE(identify("anthropic", entry, HarnessKind::Pi, 1));
  EXPECT_FALSE(identify("anthropic", entry, HarnessKind::Pi, 1));
  EXPECT_EQ(asked("/api/oauth/profile"), 1u) << "a failure is not asked again at once";

  provider.set("/api/oauth/profile",
               {200, {{"Content-Type", "application/json"}},
                R"({"account":{"uuid":"u-9","email_address":"c@x.io","full_name":"Cee"},)"
                R"("organization":{"name":"Org","organization_type":"claude_max","rate_limit_tier":"default_claude_max_5x"}})"});
  clock.advance(299s);
  EXPECT_FALSE(identify("anthropic", entry, HarnessKind::Pi, 1));
  clock.advance(1s);
  auto login = identify("anthropic", entry, HarnessKind::Pi, 1);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->account_key, "anthropic:u-9");
  EXPECT_EQ(login->profile.email, "c@x.io");
  EXPECT_EQ(login->profile.display_name, "Cee");
  EXPECT_EQ(login->profile.organization, "Org");
  EXPECT_EQ(login->profile.plan, "Claude Max 5\u00d7");
  EXPECT_EQ(login->store_key, "anthropic");
  const auto seen = provider.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-ant-oat-1");
  EXPECT_EQ(seen.header("anthropic-beta"), "oauth-2025-04-20");

  provider.set("/api/oauth/profile", {500, {}, "down"});
  clock.advance(3600s);
  EXPECT_TRUE(identify("anthropic", entry, HarnessKind::Pi, 1)) << "an identity is kept for the engine's life";
  EXPECT_EQ(asked("/api/oauth/profile"), 2u);
}

TEST_F(LookupFixture, GithubUsersEnterpriseAddressesAndSavedLogins) {
  provider.set("/user", {200, {}, R"({"id":42,"login":"octo","name":"Octo Cat"})"});
  auto login = identify("github-copilot", R"({"type":"oauth","access":"gho-1","refresh":"ghr-1"})", HarnessKind::Opencode, 2);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->account_key, "github-copilot:42");
  EXPECT_EQ(login->profile.email, "octo");
  EXPECT_EQ(login->profile.display_name, "Octo Cat");
  EXPECT_EQ(login->profile.plan, "GitHub Copilot");
  const auto seen = provider.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "token ghr-1");
  EXPECT_EQ(seen.header("User-Agent"), "tessarin");

  // An enterprise address this engine does not trust is never sent the token.
  const auto before = provider.requests().size();
  auto offline = identify("github-copilot", R"({"access":"gho-2","enterpriseUrl":"https://GitHub.Acme.internal/"})",
                          HarnessKind::Pi, 2);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->account_key, "github-copilot:enterprise:" + short_hash("gho-2"));
  EXPECT_EQ(offline->profile.email, "GitHub Enterprise account \u00b7 github.acme.internal");
  EXPECT_EQ(provider.requests().size(), before);

  // A saved login with the same token answers without a request.
  Slot saved{.id = slot_id(HarnessKind::Pi, "github-copilot:7"),
             .harness = HarnessKind::Pi,
             .account_key = "github-copilot:7",
             .profile = {.email = "saved@x.io"},
             .credentials = parse(R"({"type":"oauth","access":"old","refresh":"ghr-3"})"),
             .store_key = std::string("github-copilot")};
  ASSERT_TRUE(save_slot(data.path(), saved));
  auto known = identify("github-copilot", R"({"type":"oauth","access":"new","refresh":"ghr-3"})", HarnessKind::Pi, 2);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->account_key, "github-copilot:7");
  EXPECT_EQ(known->profile.email, "saved@x.io");
  EXPECT_EQ(json::write(*known->credentials), R"({"type":"oauth","access":"new","refresh":"ghr-3"})");
  EXPECT_EQ(provider.requests().size(), before);
}

TEST_F(LookupFixture, TheAccountListShowsIdentifiedAndUnidentifiedProviderLogins) {
  test::TempDir home;
  auto put = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  put(home / ".pi" / "agent" / "auth.json",
      R"({"anthropic":{"type":"oauth","access":"sk-ant-x","refresh":"r-x","expires":0},)"
      R"("github-copilot":{"type":"oauth","access":"gho-9","refresh":"ghr-9","expires":0},"other":{"type":"oauth","access":"z"}})");
  put(home / ".local" / "share" / "opencode" / "auth.json",
      R"({"openai":{"type":"oauth","access":")" +
          test::unsigned_jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-o"}})") + R"(","refresh":"r"}})");
  provider.set("/api/oauth/profile", {401, {}, "{}"});
  provider.set("/user", {200, {}, R"({"id":"9","login":"nine","email":"n@x.io"})"});
  auto accounts = AgentAccounts::open({.locations = live_locations(data.path(), env::Environment::from({{"HOME", home.path().string()}})),
                                       .env = env::Environment::from({}),
                                       .clock = clock,
                                       .executor = runtime.executor(),
                                       .http = client,
                                       .endpoints = endpoints});
  auto listed = rt::block_on(runtime, accounts->list(false));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> rows;
  for (const auto& a : listed->accounts)
    rows.push_back(std::string(proto::harness_id(a.harness)) + " " + a.email.value_or("-") + " " +
                   a.plan_label.value_or("-") + (a.active ? " active" : "") + (a.provider ? " " + *a.provider : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{"opencode ChatGPT account ChatGPT active openai",
                                            "pi n@x.io GitHub Copilot active github-copilot",
                                            "pi Claude account Claude active anthropic"}));
  // The identified ones are saved; the unidentified one is not.
  EXPECT_EQ(list_slots(data.path(), HarnessKind::Pi).size(), 1u);
  EXPECT_EQ(list_slots(data.path(), HarnessKind::Opencode).size(), 1u);
}

TEST_F(LookupFixture, ASignInOfTheLiveProviderAccountReplacesItsEntry) {
  test::TempDir home;
  const auto auth = home / ".pi" / "agent" / "auth.json";
  std::filesystem::create_directories(auth.parent_path());
  std::ofstream(auth) << R"({"github-copilot":{"type":"oauth","access":"gho-old","refresh":"ghr-old","expires":0}})";
  provider.set("/user", {200, {}, R"({"id":5,"login":"five"})"});
  auto accounts = AgentAccounts::open({.locations = live_locations(data.path(), env::Environment::from({{"HOME", home.path().string()}})),
                                       .env = env::Environment::from({}),
                                       .clock = clock,
                                       .executor = runtime.executor(),
                                       .http = client,
                                       .endpoints = endpoints});
  auto login = [&](std::string access, std::string account) {
    return CapturedLogin{.account_key = "github-copilot:" + account,
                         .profile = {.email = account},
                         .store_key = std::string("github-copilot"),
                         .credentials = parse(R"({"type":"oauth","access":")" + access + R"(","refresh":"r-)" + access +
                                              R"(","expires":0})")};
  };
  // Another account signed in: saved, the live entry stays.
  ASSERT_TRUE(rt::block_on(runtime, accounts->store_finished_login(HarnessKind::Pi, login("gho-other", "6"))));
  EXPECT_NE(test::read_file(auth).find("gho-old"), std::string::npos);
  // The live account signed in again: its entry takes the new tokens.
  ASSERT_TRUE(rt::block_on(runtime, accounts->store_finished_login(HarnessKind::Pi, login("gho-new", "5"))));
  EXPECT_NE(test::read_file(auth).find("gho-new"), std::string::npos) << test::read_file(auth);
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
