// What a session reads before its first turn: the variant that carries the
// reasoning level, the context windows, the model list of the newer route
// set, the command list, how a message that names a command becomes the
// command's request, and when a message picks a command explicitly.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "harness/opencode/session_setup.hpp"
#include "harness/support/run.hpp"
#include "proto/invocation/invocation.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::harness::opencode {
namespace {

using RL = doc::ReasoningLevel;

opencode_catalog::ProviderCatalog catalog() {
  auto parsed = opencode_catalog::parse_provider_catalog(R"({"all":[
    {"id":"p","models":{
      "both":{"limit":{"context":200000},"variants":{"high":{},"x-high":{}}},
      "high-only":{"limit":{"context":0},"variants":{"high":{}}},
      "plain":{"limit":{"context":8000}},
      "low":{"variants":{"minimal":{}}}}},
    {"id":"q","models":{"m/x":{"limit":{"context":5}}}}],"connected":["p"]})");
  EXPECT_TRUE(parsed) << parsed.error().chain_text();
  return parsed ? *parsed : opencode_catalog::ProviderCatalog{};
}

TEST(OpenCodeSessionSetup, VariantsFollowTheReasoningLevel) {
  const auto c = std::optional(catalog());
  const struct {
    std::string model;
    std::optional<RL> level;
    std::optional<std::string> variant;
  } cases[] = {
      {"both", RL::Xhigh, "x-high"}, {"high-only", RL::Xhigh, "high"}, {"plain", RL::Xhigh, std::nullopt},
      {"both", RL::Ultrathink, "high"}, {"both", RL::Medium, std::nullopt}, {"low", RL::Low, "minimal"},
      {"both", std::nullopt, std::nullopt}, {"missing", RL::High, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(choose_variant(c, "p", k.model, k.level), k.variant) << k.model;
  EXPECT_EQ(choose_variant(std::nullopt, "p", "both", RL::High), std::nullopt);
  EXPECT_EQ(choose_variant(c, "other", "both", RL::High), std::nullopt);

  const auto windows = context_windows(c);
  EXPECT_EQ(windows, (std::map<std::string, std::uint64_t>{{"p/both", 200000}, {"p/plain", 8000}, {"q/m/x", 5}}));
  EXPECT_TRUE(context_windows(std::nullopt).empty());
}

TEST(OpenCodeSessionSetup, CommandsFromTheListingAndTheirRequests) {
  auto listing = json::parse(R"({"data":[{"name":"review","description":"Review code"},{"description":"no name"},3,
                                          {"name":"init"}]})");
  ASSERT_TRUE(listing);
  const auto commands = command_records(*listing);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (doc::SlashCommand{"review", "Review code", std::nullopt}));
  EXPECT_EQ(commands[1], (doc::SlashCommand{"init", "", std::nullopt}));
  EXPECT_TRUE(command_records(*json::parse(R"({"review":{}})")).empty());

  auto call = named_command("/review src/main.cc", commands);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "review");
  EXPECT_EQ(call->arguments, "src/main.cc");
  EXPECT_FALSE(named_command("/Review src", commands));
  EXPECT_FALSE(named_command("please /review", commands));
  EXPECT_FALSE(named_command("/deploy now", commands));

  auto [older_path, older_body] = command_request(false, std::nullopt, "ses_1", *call);
  EXPECT_EQ(older_path, "/session/ses_1/command");
  EXPECT_EQ(json::write(older_body), R"({"command":"review","arguments":"src/main.cc"})");
  auto [api_path, api_body] = command_request(true, parse_server_version("2.0.3"), "ses_1", *call);
  EXPECT_EQ(api_path, "/api/session/ses_1/command");
  EXPECT_EQ(json::write(api_body), R"({"command":"review","text":"src/main.cc"})");
  auto [newer_path, newer_body] = command_request(true, parse_server_version("2.0.4"), "ses_1", *call);
  EXPECT_EQ(json::write(newer_body), R"({"name":"review","text":"src/main.cc"})");
}

TEST(OpenCodeSessionSetup, TheModelListBecomesAProviderCatalog) {
  auto list = opencode_catalog::parse_model_list(R"({"data":[
    {"id":"z","providerID":"B","variants":[{"id":"high"},{"id":"low"},{"id":"high"}]},
    {"id":"a","providerID":"A","name":"Alpha","limit":{"context":9000}},
    {"id":"m","providerID":"B","enabled":false},
    {"id":"c","providerID":"B","name":"first"},
    {"id":"c","providerID":"B","name":"second"}]})");
  ASSERT_TRUE(list) << list.error().chain_text();
  const auto catalog = catalog_from_models(*list);
  EXPECT_FALSE(catalog.connected);
  ASSERT_TRUE(catalog.all && catalog.all->size() == 2u);
  const auto& b = (*catalog.all)[0];
  EXPECT_EQ(b.id, "B");
  EXPECT_EQ(b.name, "B");
  ASSERT_TRUE(b.models);
  std::vector<std::string> keys;
  for (const auto& [id, model] : *b.models) keys.push_back(id);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "z"}));
  EXPECT_EQ(b.models->at("c").name, "second");
  EXPECT_EQ(opencode_catalog::variant_names(b.models->at("z")), (std::set<std::string>{"high", "low"}));
  EXPECT_EQ((*catalog.all)[1].id, "A");
  EXPECT_EQ(context_windows(catalog), (std::map<std::string, std::uint64_t>{{"A/a", 9000}}));
  EXPECT_EQ(choose_variant(catalog, "B", "z", RL::Minimal), "low");

  EXPECT_EQ(json::write(session_model_body("p", "m", std::nullopt)), R"({"model":{"providerID":"p","id":"m"}})");
  EXPECT_EQ(json::write(session_model_body("p", "m", "high")), R"({"model":{"providerID":"p","id":"m","variant":"high"}})");
}

TEST(OpenCodeSessionSetup, AModelListStillLoadingIsAskedForFiveTimesAtMost) {
  // Empty lists `empty` times, then one model (or, with `disabled`, only a
  // disabled one, which counts as an answer).
  struct Case {
    int empty;
    bool disabled;
    std::size_t requests;
    std::size_t providers;
  } cases[] = {{4, false, 5, 1}, {9, false, 5, 0}, {0, true, 1, 0}};
  for (const auto& k : cases) {
    std::atomic<int> served{0};
    test::FakeHttpServer fake([&](const test::FakeHttpServer::Seen& seen) -> test::FakeHttpServer::Reply {
      if (seen.target == "/api/info") return {200, {}, R"({"version":"2.1.0"})"};
      if (served++ < k.empty) return {200, {}, R"({"data":[]})"};
      return {200, {}, k.disabled ? R"([{"id":"m","providerID":"p","enabled":false}])" : R"([{"id":"m","providerID":"p"}])"};
    });
    harness::testing::JumpingClock clock;
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto client = std::make_shared<http::Client>(ex, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
      OpenCodeServer server(fake.base(), std::nullopt, client);
      const auto started = clock.now();
      auto catalog = co_await fetch_catalog(server, std::nullopt, clock);
      EXPECT_TRUE(catalog && catalog->all) << k.empty;
      if (catalog && catalog->all) EXPECT_EQ(catalog->all->size(), k.providers) << k.empty;
      EXPECT_EQ(clock.now() - started, std::chrono::seconds(2) * static_cast<int>(k.requests - 1)) << k.empty;
      client->shutdown();
    }());
    EXPECT_EQ(fake.count("/api/model"), k.requests) << k.empty;
  }

  // A list that is not one fails with the path; a refusal keeps its own text.
  test::FakeHttpServer bad([](const test::FakeHttpServer::Seen& seen) -> test::FakeHttpServer::Reply {
    if (seen.target == "/api/info") return {200, {}, R"({"version":"2.1.0"})"};
    if (seen.target == "/api/model") return {200, {}, R"({"data":[{"id":3}]})"};
    return {500, {}, "down"};
  });
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = std::make_shared<http::Client>(ex, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
    OpenCodeServer server(bad.base(), std::nullopt, client);
    auto catalog = co_await fetch_catalog(server, std::nullopt, rt::system_clock());
    EXPECT_TRUE(!catalog && catalog.error().text().find("opencode GET /api/model: ") != std::string::npos) << catalog.error().text();
    auto set = co_await set_session_model(server, std::nullopt, "ses/../x", "p", "m", std::nullopt);
    EXPECT_FALSE(set);
    client->shutdown();
  }());
  // The session id stays one segment of the path.
  EXPECT_EQ(bad.count("/api/session/ses%2F%2E%2E%2Fx/model"), 1u);
}

TEST(OpenCodeSessionSetup, ACommandIsPickedExplicitlyOnlyByALeadingInvokeLink) {
  using proto::Invocation;
  const auto command = Invocation(proto::CommandInvocation{"review"}).invoke_link();
  const auto own_skill = Invocation(proto::SkillInvocation{"lint", "/s/lint/SKILL.md",
                                                           proto::SkillCommand{"lint", proto::HarnessKind::Opencode}})
                             .invoke_link();
  const auto other_skill = Invocation(proto::SkillInvocation{"lint", "/s/lint/SKILL.md",
                                                             proto::SkillCommand{"lint", proto::HarnessKind::Codex}})
                               .invoke_link();
  const struct {
    std::string text;
    bool explicit_command;
  } cases[] = {
      {command + " src", true},      {" \n  " + command, true},        {"please run " + command, false},
      {"/review src", false},        {own_skill + " now", true},        {other_skill + " now", false},
      {"plain words", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_command_invocation(k.text), k.explicit_command) << k.text;

  EXPECT_EQ(unavailable_command_text("/gone x"), "The selected OpenCode command /gone is no longer available in this project");
  EXPECT_EQ(unavailable_command_text("no command"), "The selected OpenCode command is no longer available in this project");
}

}  // namespace
}  // namespace tessarin::harness::opencode
