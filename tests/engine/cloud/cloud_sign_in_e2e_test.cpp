// Connecting Claude Code and Codex to the Cloud's vault through the real
// engine program and a real WebSocket client, signed in at the fake edge:
// the agent signs in on this device (Claude's loopback page against a
// scripted Anthropic, a scripted `codex login` in a private home), the
// finished login goes to the edge's vault and nothing is saved or made live
// here; a vault that refuses fails the sign-in with its text; an API-key
// Codex login is refused; the pinned real `codex login` gives its URL and
// a cancel frees its port; a Cloud sign-in pending at shutdown leaves no
// child and no private home; no token reaches the engine's output.
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "api/accounts/agent_accounts_reply.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "support/agent_credentials.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_edge.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::cloud {
namespace {

namespace asio = boost::asio;
using apps::testing::RunningEngine;

bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return holds();
}

// The browser: one GET to the sign-in's loopback listener, the whole answer.
std::string browse(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string out;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* here = &v;
  for (auto key : path) {
    here = here->find(key);
    if (!here) return "<missing>";
  }
  return here->is_string() ? here->as_string() : json::write(*here);
}

// `codex login` as the real one prints it; then, by the word in
// MODE_FILE at its start, a ChatGPT login ("write") or an API key ("key")
// in its CODEX_HOME, and a wait to be ended. Its pid goes to PID_FILE.
constexpr std::string_view codex_script = R"sh(#!/bin/sh
[ "$1" = login ] || exit 2
echo $$ > "$PID_FILE"
printf 'Starting local login server on http://localhost:1455.\n'
printf '\033[1mhttps://auth.openai.com/oauth/authorize?response_type=code&redirect_uri=http%%3A%%2F%%2Flocalhost%%3A1455%%2Fauth%%2Fcallback&state=s1\033[0m.\n'
case "$(cat "$MODE_FILE" 2>/dev/null)" in
  write) printf '{"tokens":{"id_token":"%s","access_token":"codex-cloud-secret","refresh_token":"codex-cloud-refresh","account_id":"acc-c"},"last_refresh":"2026-12-20T07:00:00Z"}' "$ID_TOKEN" > "$CODEX_HOME/auth.json" ;;
  key) printf '{"OPENAI_API_KEY":"sk-proj-cloud-key-secret"}' > "$CODEX_HOME/auth.json" ;;
esac
exec sleep 300
)sh";

struct CloudSignInE2e : ::testing::Test {
  test::FakeEdge edge;
  test::FakeAnthropic anthropic;
  RunningEngine run;
  std::filesystem::path bin = run.home.dir.path() / "bin";
  std::filesystem::path pid_file = run.home.dir.path() / "codex.pid";
  std::filesystem::path mode_file = run.home.dir.path() / "codex.mode";
  std::string id_token =
      test::unsigned_jwt(R"({"email":"cx@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc-c"}})");

  void sign_in_env(RunningEngine& e) const {
    e.env["TESSARIN_EDGE_URL"] = edge.base();
    e.env["TESSARIN_EDGE_TOKEN"] = edge.token();
    e.env["TESSARIN_ORG_ID"] = edge.org();
    e.env["TESSARIN_AGENT_PROVIDER_BASE"] = anthropic.base();
  }
  void start(std::string_view codex_mode = "") {
    sign_in_env(run);
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << codex_script;
    std::filesystem::permissions(bin / "codex", std::filesystem::perms(0755));
    run.env["CODEX_EXECUTABLE"] = (bin / "codex").string();
    run.env["PID_FILE"] = pid_file.string();
    run.env["ID_TOKEN"] = id_token;
    run.env["MODE_FILE"] = mode_file.string();
    codex_does(codex_mode);
    run.start();
  }
  void codex_does(std::string_view mode) { std::ofstream(mode_file) << mode; }
  api::AgentLoginStart connect(std::string_view method, const std::string& params) {
    auto reply = run.call(method, params);
    auto started = json::read<api::AgentLoginStart>(reply);
    EXPECT_TRUE(started) << reply;
    return started.value_or(api::AgentLoginStart{});
  }
  std::string poll(const std::string& id) { return run.call("PollAgentLogin", R"({"loginId":")" + id + R"("})"); }
  std::string outcome(const std::string& id) {
    std::string reply;
    eventually([&] {
      reply = poll(id);
      return reply.find(R"("status":"pending")") == std::string::npos;
    });
    return reply;
  }
  bool child_alive() const {
    const auto text = apps::testing::slurp(pid_file);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
  }
  bool homes_left() const {
    const auto accounts = run.home.data / "agent-accounts";
    if (!std::filesystem::exists(accounts)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(accounts))
      if (entry.path().filename().string().starts_with(".login-")) return true;
    return false;
  }
  void expect_nothing_local() {
    auto listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->accounts.empty()) << "no saved or live login on this device";
    EXPECT_FALSE(std::filesystem::exists(run.home.home / ".claude" / ".credentials.json"));
    EXPECT_FALSE(std::filesystem::exists(run.home.home / ".codex" / "auth.json"));
  }
  void expect_no_secret(std::initializer_list<std::string_view> secrets) {
    for (auto secret : secrets) {
      EXPECT_EQ(run.engine->out().find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.engine->err().find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(CloudSignInE2e, ClaudeCodeSignsInHereAndItsLoginGoesToTheVault) {
  start();
  auto started = connect("VaultConnectClaude", R"({"authorizedDevices":["d1","d2"]})");
  EXPECT_EQ(started.mode, api::AgentLoginMode::Browser);
  ASSERT_TRUE(started.callback_port);
  const auto port = *started.callback_port;
  EXPECT_EQ(test::FakeAnthropic::query_value(started.url, "redirect_uri"),
            "http://localhost:" + std::to_string(port) + "/callback");
  const auto state = test::FakeAnthropic::query_value(started.url, "state").value_or("");
  anthropic.expect("cloud-code", started.url);

  // A stale tab: refused, and the sign-in waits on.
  EXPECT_TRUE(browse(port, "/callback?code=cloud-code&state=stale").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(poll(started.login_id),
            R"({"status":"pending","url":")" + started.url + R"(","callbackPort":)" + std::to_string(port) + "}");

  const auto page = browse(port, "/callback?code=cloud-code&state=" + state);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 302 Found\r\nLocation: " + anthropic.base() +
                               "/oauth/code/success?app=claude-code\r\n"))
      << page;
  EXPECT_EQ(poll(started.login_id), R"({"status":"done"})");

  const auto stored = edge.stored_logins("claude");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(at(stored[0], {"authorizedDevices"}), R"(["d1","d2"])");
  EXPECT_EQ(at(stored[0], {"login", "credentials", "accessToken"}), test::FakeAnthropic::access_token);
  EXPECT_EQ(at(stored[0], {"login", "credentials", "refreshToken"}), test::FakeAnthropic::refresh_token);
  EXPECT_EQ(at(stored[0], {"login", "credentials", "scopes"}), R"(["user:inference","user:profile"])");
  EXPECT_EQ(at(stored[0], {"login", "profile"}),
            R"({"email":"cleo@x.io","displayName":"Cleo","organization":"Cleo Org","plan":"Max 20×"})");
  expect_nothing_local();
  run.stop();
  expect_no_secret({test::FakeAnthropic::access_token, test::FakeAnthropic::refresh_token, "cloud-code", state});
}

TEST_F(CloudSignInE2e, AVaultThatRefusesTheLoginFailsTheSignIn) {
  edge.fail_next("POST /vault/logins/claude", 409, R"({"error":"That Claude account is already connected."})");
  start();
  auto started = connect("VaultConnectClaude", "null");
  ASSERT_TRUE(started.callback_port);
  anthropic.expect("cloud-code", started.url);
  const auto state = test::FakeAnthropic::query_value(started.url, "state").value_or("");
  const auto page = browse(*started.callback_port, "/callback?code=cloud-code&state=" + state);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n")) << page;
  EXPECT_NE(page.find("That Claude account is already connected."), std::string::npos) << page;
  EXPECT_EQ(poll(started.login_id), R"({"status":"error","message":"That Claude account is already connected."})");
  expect_nothing_local();
}

TEST_F(CloudSignInE2e, CodexSignsInInAPrivateHomeAndItsAuthJsonGoesToTheVault) {
  start("write");
  auto started = connect("VaultConnectCodex", R"({"authorizedDevices":["d1"]})");
  EXPECT_EQ(started.url,
            "https://auth.openai.com/oauth/authorize?response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&state=s1");
  EXPECT_EQ(started.callback_port, 1455);
  EXPECT_EQ(outcome(started.login_id), R"({"status":"done"})");
  const auto stored = edge.stored_logins("codex");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json::write(stored[0]),
            R"({"authorizedDevices":["d1"],"login":{"authJson":{"tokens":{"id_token":")" + id_token +
                R"(","access_token":"codex-cloud-secret","refresh_token":"codex-cloud-refresh","account_id":"acc-c"},)"
                R"("last_refresh":"2026-12-20T07:00:00Z"}}})");
  EXPECT_TRUE(eventually([&] { return !child_alive(); })) << "the finished sign-in's child is ended";
  EXPECT_FALSE(homes_left());
  expect_nothing_local();
  run.stop();
  expect_no_secret({"codex-cloud-secret", "codex-cloud-refresh"});
}

TEST_F(CloudSignInE2e, AnApiKeyCodexLoginIsRefusedAndShutdownEndsAPendingOne) {
  start("key");
  auto started = connect("VaultConnectCodex", "null");
  EXPECT_EQ(outcome(started.login_id),
            R"({"status":"error","message":"Codex signed in with an API key, which Cloud can't refresh — sign in with ChatGPT, or save the key as an OpenAI API key instead."})");
  EXPECT_TRUE(edge.stored_logins("codex").empty());
  EXPECT_TRUE(eventually([&] { return !child_alive() && !homes_left(); }));

  // A Claude sign-in and a Codex one left waiting: the engine's stop ends
  // both, child and home included.
  std::filesystem::remove(pid_file);
  codex_does("");
  (void)connect("VaultConnectClaude", "null");
  auto waiting = connect("VaultConnectCodex", "null");
  EXPECT_EQ(poll(waiting.login_id).substr(0, 20), R"({"status":"pending",)");
  EXPECT_EQ(edge.stored_logins("codex").size(), 0u);
  run.stop();
  EXPECT_TRUE(eventually([&] { return !child_alive(); })) << "no child outlives the engine";
  EXPECT_FALSE(homes_left());
  expect_no_secret({"sk-proj-cloud-key-secret"});
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The pinned real `codex login` for the Cloud: its URL from its own output,
// its listener on 1455, and a cancel that ends it, frees the port and
// removes the home.
TEST_F(CloudSignInE2e, TheRealCodexLoginGivesItsUrlAndACancelFreesItsPort) {
  const char* bin_dir = std::getenv("TESSARIN_TEST_BIN_DIR");
  const auto program = std::filesystem::path(bin_dir ? bin_dir : ".") / ".." / "agents/codex/node_modules/.bin/codex";
  NEED_INSTALLED(test::missing_file(program, "the pinned Codex CLI"));
  RunningEngine real;
  sign_in_env(real);
  real.env["CODEX_EXECUTABLE"] = program.string();
  real.start();
  auto reply = real.call("VaultConnectCodex", "null");
  auto started = json::read<api::AgentLoginStart>(reply);
  ASSERT_TRUE(started) << reply;
  EXPECT_TRUE(started->url.starts_with("https://auth.openai.com/oauth/authorize?")) << started->url;
  EXPECT_EQ(started->callback_port, 1455);
  EXPECT_TRUE(port_open(1455));
  const auto accounts = real.home.data / "agent-accounts";
  auto homes = [&] {
    if (!std::filesystem::exists(accounts)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(accounts))
      if (entry.path().filename().string().starts_with(".login-")) return true;
    return false;
  };
  EXPECT_TRUE(homes());
  EXPECT_EQ(real.call("CancelAgentLogin", R"({"loginId":")" + started->login_id + R"("})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return !port_open(1455); })) << "port 1455 is free again";
  EXPECT_TRUE(eventually([&] { return !homes(); }));
  real.stop();
}

TEST_F(CloudSignInE2e, SignedOutTheVaultConnectsAreRefused) {
  RunningEngine signed_out;
  signed_out.start();
  const std::string refusal = "err: \"" + std::string(dispatch::cloud_needs_sign_in) + "\"";
  EXPECT_EQ(signed_out.call("VaultConnectCodex", "null"), refusal);
  EXPECT_EQ(signed_out.call("VaultConnectClaude", "null"), refusal);
  signed_out.stop();
}

}  // namespace
}  // namespace tessarin::engine::cloud
