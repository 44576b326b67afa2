// The table of pending agent sign-ins and the relay registrations: the
// 900-second age to the nanosecond, which entries a new start or port 1455
// cancels, the callback port a sign-in URL names, the relay's checks, and
// the texts of the sign-in dispatch.
#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"
#include "engine/agent_accounts/sign_in/sign_in_relay.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;
using proto::HarnessKind;

TaskLogin task_of(HarnessKind harness, rt::Instant at, std::optional<std::uint16_t> port = std::nullopt) {
  return TaskLogin{.started_at = at, .flow = std::make_shared<LoginFlowState>(), .callback_port = port,
                   .harness = harness};
}

struct TableFixture : ::testing::Test {
  rt::SimClock clock;
  SignInRelay relay{clock};
  PendingLogins table{clock, relay};
  bool has(const std::string& id) const { return table.find(id).has_value(); }
};

TEST_F(TableFixture, NineHundredSecondsToTheNanosecondIsNotYetStale) {
  table.insert("a", PasteCodeLogin{.started_at = clock.now(), .verifier = "v", .state = "s"});
  table.insert("b", task_of(HarnessKind::ClaudeCode, clock.now() + 1s));
  EXPECT_EQ(table.next_expiry(), clock.now() + 900s);
  clock.advance(900s);
  table.sweep_stale();
  EXPECT_TRUE(has("a"));
  clock.advance(1ns);
  table.sweep_stale();
  EXPECT_FALSE(has("a"));
  EXPECT_TRUE(has("b"));
  clock.advance(1s);
  table.sweep_stale();
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(TableFixture, ANewStartCancelsTheAgentsTasksButNotAPastedCode) {
  test::TempDir home;
  auto devin = task_of(HarnessKind::Devin, clock.now());
  devin.home = home.path() / ".login-x";
  std::filesystem::create_directories(*devin.home / "inner");
  table.insert("paste", PasteCodeLogin{.started_at = clock.now()});
  table.insert("claude", task_of(HarnessKind::ClaudeCode, clock.now()));
  table.insert("devin", devin);
  table.cancel_logins_of(HarnessKind::ClaudeCode);
  EXPECT_TRUE(has("paste"));
  EXPECT_FALSE(has("claude"));
  table.cancel_logins_of(HarnessKind::Devin);
  EXPECT_FALSE(has("devin"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".login-x")) << "the private home goes with it";
}

TEST_F(TableFixture, Port1455HasOneOwner) {
  table.insert("chatgpt", task_of(HarnessKind::Pi, clock.now(), 1455));
  table.insert("other-port", task_of(HarnessKind::Opencode, clock.now(), 1456));
  table.insert("paste", PasteCodeLogin{.started_at = clock.now()});
  table.free_port_1455();
  EXPECT_FALSE(has("chatgpt"));
  EXPECT_TRUE(has("other-port"));
  EXPECT_TRUE(has("paste"));
}

TEST_F(TableFixture, TakingALoginRemovesItsRelayRegistration) {
  table.insert("a", task_of(HarnessKind::ClaudeCode, clock.now()));
  relay.register_login("a", 5000, "dev-r");
  EXPECT_TRUE(table.take("a"));
  EXPECT_FALSE(relay.contains("a"));
  EXPECT_FALSE(table.take("a"));
  table.cancel("never-started");  // nothing to do
}

TEST(CallbackPortOfUrl, OnlyAnExplicitLoopbackHttpPort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"https://p/a?redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback", 1455},
      {"https://p/a?x=1&redirect_uri=http://127.0.0.1:5001/cb&redirect_uri=http://localhost:9/", 5001},
      {"https://p/a?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A7000%2Fcb", 7000},
      {"https://p/a?redirect_uri=https%3A%2F%2Flocalhost%3A1455%2Fcb", std::nullopt},
      {"https://p/a?redirect_uri=http%3A%2F%2Fexample.com%3A1455%2Fcb", std::nullopt},
      {"https://p/a?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", std::nullopt},
      {"https://p/a?redirect_uri=http%3A%2F%2Flocalhost%3A80%2Fcb", std::nullopt},
      {"https://p/a?scope=x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(callback_port_of_url(url), port) << url;
}

TEST(SignInRelayTable, ChecksTheKeyTheDeviceAndTheExpiry) {
  rt::SimClock clock;
  SignInRelay relay(clock);
  relay.register_login("L1", 5000, "dev-r");
  EXPECT_EQ(relay.find_agent_login("agent-login:L1", "dev-r"), RelayLookup(std::uint16_t{5000}));
  EXPECT_EQ(std::get<RelayRefusal>(relay.find_agent_login("agent-login:L1", "dev-x")).text,
            "this sign-in callback belongs to another device");
  EXPECT_EQ(std::get<RelayRefusal>(relay.find_agent_login("agent-login:L2", "dev-r")).text,
            "no sign-in is waiting for this callback");
  EXPECT_TRUE(std::holds_alternative<NotAgentLoginKey>(relay.find_agent_login("preview:L1", "dev-r")));
  relay.register_login("L1", 5001, "dev-s");  // replaces
  EXPECT_EQ(relay.find_agent_login("agent-login:L1", "dev-s"), RelayLookup(std::uint16_t{5001}));
  clock.advance(900s);
  EXPECT_TRUE(relay.contains("L1"));
  EXPECT_EQ(relay.find_agent_login("agent-login:L1", "dev-s"), RelayLookup(std::uint16_t{5001}));
  clock.advance(1ns);
  EXPECT_TRUE(std::holds_alternative<RelayRefusal>(relay.find_agent_login("agent-login:L1", "dev-s")));
  EXPECT_FALSE(relay.contains("L1")) << "expired registrations are dropped";
}

TEST(SignInDispatch, WaysAndRefusals) {
  using H = HarnessKind;
  auto text = [](H h, std::optional<std::string> p) {
    auto r = choose_sign_in(h, p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(text(H::Mock, std::nullopt), "agent logins are not supported for Mock");
  EXPECT_EQ(text(H::Hermes, "Nous"), "tessarin can't add a Nous login for hermes — sign in with `hermes` itself.");
  EXPECT_EQ(text(H::Pi, "anthropic"),
            "Claude logins for Pi stay with pi's own /login — tessarin only mints Claude Code logins for Claude Code.");
  EXPECT_EQ(text(H::Pi, "openai"), "tessarin can't add a openai login for pi — sign in with `pi` itself.");
  EXPECT_EQ(text(H::Opencode, "anthropic"),
            "tessarin can't add a anthropic login for opencode — sign in with `opencode` itself.");
  EXPECT_EQ(choose_sign_in(H::Hermes, "")->provider, "openai-codex");
  EXPECT_EQ(choose_sign_in(H::Hermes, "nous")->way, SignInWay::HermesLogin);
  EXPECT_EQ(choose_sign_in(H::Pi, std::nullopt)->way, SignInWay::ChatGpt);
  EXPECT_EQ(choose_sign_in(H::Opencode, std::nullopt)->provider, "openai");
  EXPECT_EQ(choose_sign_in(H::Opencode, "github-copilot")->way, SignInWay::GithubDevice);
  EXPECT_EQ(choose_sign_in(H::ClaudeCode, "ignored")->way, SignInWay::Claude);
  EXPECT_EQ(choose_sign_in(H::Codex, std::nullopt)->way, SignInWay::CodexLogin);
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
