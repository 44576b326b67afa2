// Agent sign-ins through the real engine program over a WebSocket client,
// against a scripted Anthropic on loopback: a Claude loopback sign-in from
// start to the listed active account (a wrong state refused on the way), a
// callback relayed for the device that asked and refused for another, the
// refusals of the dispatch, a sign-in pending at shutdown ending with the
// engine, and no secret in its output.
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "apps/engine_process.hpp"
#include "api/accounts/agent_accounts_reply.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"
#include "base/oauth/pkce.hpp"
#include "support/agent_credentials.hpp"
#include "support/fake_http_server.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

namespace asio = boost::asio;
using test::FakeHttpServer;

std::optional<std::string> query_value(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  for (auto p : parsed->params())
    if (p.key == name) return std::string(p.value);
  return std::nullopt;
}

// The browser: one GET to the loopback listener, the whole answer back.
// Whether the listener on `port` goes within 10 s: a sign-in that ends
// closes it from its own task, a moment after the call that ended it.
bool listener_gone(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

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

// Anthropic's token and profile endpoints, checking the verifier against
// the challenge of the sign-in's authorize URL and the redirect address.
struct FakeAnthropic {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> expected;  // code -> (challenge, redirect)
  std::vector<std::chrono::steady_clock::time_point> token_polls;
  FakeHttpServer server{[this](const FakeHttpServer::Seen& seen) -> FakeHttpServer::Reply {
    if (seen.target == "/api/oauth/profile") {
      if (seen.header("Authorization") != "Bearer sk-ant-oat-e2e-secret") return {401, {}, ""};
      return {200, {{"Content-Type", "application/json"}},
              R"({"account":{"uuid":"uuid-e2e","email_address":"eve@x.io","display_name":"Eve"},)"
              R"("organization":{"name":"Eve Org","organization_type":"claude_pro"}})"};
    }
    if (seen.target == "/api/oauth/usage") {
      if (seen.header("Authorization") != "Bearer sk-ant-oat-e2e-secret") return {401, {}, ""};
      return {200, {}, R"({"five_hour":{"utilization":100,"resets_at":"2099-01-01T00:00:00Z"},"seven_day":{"utilization":12.5}})"};
    }
    if (seen.target == "/oauth/token") return chatgpt_token(seen);
    if (seen.target == "/login/device/code") {
      if (seen.body != "client_id=Iv1.b507a08c87ecfe98&scope=read%3Auser") return {400, {}, ""};
      return {200, {}, R"({"device_code":"dev-code","user_code":"ABCD-1234","verification_uri":"https://github.example/login/device","interval":1})"};
    }
    if (seen.target == "/login/oauth/access_token") {
      std::lock_guard lock(mutex);
      token_polls.push_back(std::chrono::steady_clock::now());
      if (token_polls.size() == 1) return {400, {}, R"({"error":"slow_down"})"};
      if (token_polls.size() == 2) return {400, {}, R"({"error":"authorization_pending"})"};
      return {200, {}, R"({"access_token":"gho_e2e_secret","token_type":"bearer"})"};
    }
    if (seen.target == "/user") {
      if (seen.header("Authorization") != "token gho_e2e_secret") return {401, {}, ""};
      return {200, {}, R"({"id":42,"login":"octo","email":"octo@x.io","name":"Octo Cat"})"};
    }
    if (seen.target != "/v1/oauth/token") return {404, {}, ""};
    auto body = json::parse(seen.body);
    if (!body) return {400, {}, ""};
    auto text = [&](std::string_view key) {
      const auto* v = body->find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::lock_guard lock(mutex);
    auto it = expected.find(text("code"));
    if (it == expected.end() || oauth::s256_challenge(text("code_verifier")) != it->second.first ||
        text("redirect_uri") != it->second.second)
      return {400, {}, R"({"error":"invalid_grant"})"};
    return {200, {{"Content-Type", "application/json"}},
            R"({"access_token":"sk-ant-oat-e2e-secret","refresh_token":"sk-ant-ort-e2e-secret","expires_in":3600})"};
  }};
  static std::string chatgpt_access() {
    return test::unsigned_jwt(R"({"https://api.openai.com/profile":{"email":"pia@x.io"},)"
                              R"("https://api.openai.com/auth":{"chatgpt_account_id":"acc-pi","chatgpt_plan_type":"plus"}})");
  }
  // OpenAI's token endpoint: a form body, the verifier checked likewise.
  FakeHttpServer::Reply chatgpt_token(const FakeHttpServer::Seen& seen) {
    std::map<std::string, std::string> form;
    const std::string as_url = "http://form/?" + seen.body;
    if (auto body = boost::urls::parse_uri(as_url))
      for (auto p : body->params()) form[std::string(p.key)] = std::string(p.value);
    std::lock_guard lock(mutex);
    auto it = expected.find(form["code"]);
    if (seen.header("Content-Type") != "application/x-www-form-urlencoded" || it == expected.end() ||
        oauth::s256_challenge(form["code_verifier"]) != it->second.first || form["redirect_uri"] != it->second.second ||
        form["grant_type"] != "authorization_code")
      return {400, {}, R"({"error":"invalid_grant"})"};
    const auto id_token = test::unsigned_jwt(
        R"({"email":"pia@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc-pi","chatgpt_plan_type":"plus"}})");
    return {200, {},
            R"({"access_token":")" + chatgpt_access() + R"(","refresh_token":"chatgpt-refresh-secret","id_token":")" +
                id_token + R"(","expires_in":3600})"};
  }
  void expect(const std::string& code, const api::AgentLoginStart& start) {
    std::lock_guard lock(mutex);
    expected[code] = {query_value(start.url, "code_challenge").value_or(""),
                      query_value(start.url, "redirect_uri").value_or("")};
  }
};

struct SignInE2e : ::testing::Test {
  FakeAnthropic provider;
  apps::testing::RunningEngine run;

  void SetUp() override {
    run.env["TESSARIN_AGENT_PROVIDER_BASE"] = provider.server.base();
    run.start();
  }
  api::AgentLoginStart start(const std::string& params) {
    auto reply = run.call("StartAgentLogin", params);
    auto started = json::read<api::AgentLoginStart>(reply);
    EXPECT_TRUE(started) << reply;
    return started.value_or(api::AgentLoginStart{});
  }
};

TEST_F(SignInE2e, ClaudeLoopbackSignInToTheListedActiveAccount) {
  auto started = start(R"({"harness":"claude-code"})");
  EXPECT_EQ(started.mode, api::AgentLoginMode::Browser);
  ASSERT_TRUE(started.callback_port);
  const auto port = *started.callback_port;
  EXPECT_EQ(query_value(started.url, "redirect_uri"), "http://localhost:" + std::to_string(port) + "/callback");
  EXPECT_EQ(query_value(started.url, "scope"),
            "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers "
            "user:file_upload user:plugins");
  EXPECT_TRUE(started.url.starts_with(provider.server.base() + "/cai/oauth/authorize?code=true&client_id="));
  const auto state = query_value(started.url, "state").value();
  provider.expect("browser-code", started);

  // A stale tab of another sign-in: refused, and the sign-in waits on.
  EXPECT_TRUE(browse(port, "/callback?code=browser-code&state=stale").ends_with("\r\n\r\nUnknown sign-in."));
  EXPECT_TRUE(browse(port, "/favicon.ico").starts_with("HTTP/1.1 404 Not Found\r\n"));
  const auto pending = run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})");
  EXPECT_EQ(pending, R"({"status":"pending","url":")" + started.url + R"(","callbackPort":)" + std::to_string(port) + "}");

  const auto page = browse(port, "/callback?code=browser-code&state=" + state);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 302 Found\r\nLocation: " + provider.server.base() +
                               "/oauth/code/success?app=claude-code\r\n"))
      << page;
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"), R"({"status":"done"})");
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"),
            R"(err: "This sign-in attempt expired — start again.")");
  EXPECT_TRUE(listener_gone(port)) << "the listener is closed";

  auto listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].harness, proto::HarnessKind::ClaudeCode);
  EXPECT_EQ(listed->accounts[0].email, "eve@x.io");
  EXPECT_TRUE(listed->accounts[0].active);
  EXPECT_TRUE(listed->accounts[0].usage_windows.empty());

  // A forced list asks the provider for the login's usage.
  listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", R"({"forceUsage":true})"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].usage_windows,
            (std::vector<api::AgentUsageWindow>{{"Session", 1.0f, "2099-01-01T00:00:00Z"}, {"Week", 0.125f, std::nullopt}}));

  // The cache file is written behind the answer, and is whole once the
  // engine has stopped.
  run.stop();
  const auto cached = load_usage_cache(run.home.data);
  ASSERT_EQ(cached.size(), 1u);
  ASSERT_TRUE(cached.begin()->second.usage);
  EXPECT_EQ(cached.begin()->second.usage->windows, listed->accounts[0].usage_windows);
  for (const auto& secret : {"sk-ant-oat-e2e-secret", "sk-ant-ort-e2e-secret", "browser-code", state.c_str()}) {
    EXPECT_EQ(run.engine->out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.engine->err().find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInE2e, PiSignsInToChatGptOnPort1455) {
  auto started = start(R"({"harness":"pi"})");
  ASSERT_EQ(started.callback_port, 1455);
  EXPECT_TRUE(started.url.starts_with(provider.server.base() + "/oauth/authorize?response_type=code&client_id="));
  EXPECT_NE(started.url.find("&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile%20email%20offline_access&"),
            std::string::npos);
  EXPECT_TRUE(started.url.ends_with("&originator=pi")) << started.url;
  provider.expect("chatgpt-code", started);
  // OpenCode's ChatGPT sign-in takes the port over: Pi's ends.
  auto opencode = start(R"({"harness":"opencode"})");
  EXPECT_TRUE(opencode.url.ends_with("&originator=opencode"));
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"),
            R"(err: "This sign-in attempt expired — start again.")");
  EXPECT_EQ(run.call("CancelAgentLogin", R"({"loginId":")" + opencode.login_id + R"("})"), R"({"ok":true})");

  started = start(R"({"harness":"pi","provider":"openai-codex"})");
  provider.expect("chatgpt-code", started);
  const auto state = query_value(started.url, "state").value();
  const auto page = browse(1455, "/auth/callback?code=chatgpt-code&state=" + state);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << page;
  EXPECT_TRUE(page.ends_with("<p>Signed in to ChatGPT.</p><p>You can close this tab and return to Tessarin.</p>"));
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"), R"({"status":"done"})");
  auto listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].harness, proto::HarnessKind::Pi);
  EXPECT_EQ(listed->accounts[0].email, "pia@x.io");
  EXPECT_EQ(listed->accounts[0].plan_label, "ChatGPT Plus");
  EXPECT_EQ(listed->accounts[0].provider, "openai-codex");
  EXPECT_TRUE(listed->accounts[0].active);
  EXPECT_NE(apps::testing::slurp(run.home.home / ".pi" / "agent" / "auth.json").find(FakeAnthropic::chatgpt_access()),
            std::string::npos) << "Pi's own file holds the new login";
  run.stop();
  EXPECT_EQ(run.engine->out().find(FakeAnthropic::chatgpt_access()), std::string::npos);
  EXPECT_EQ(run.engine->err().find("chatgpt-refresh-secret"), std::string::npos);
}

TEST_F(SignInE2e, OpenCodeSignsInToGithubCopilotByDeviceCode) {
  const auto asked = std::chrono::steady_clock::now();
  auto started = start(R"({"harness":"opencode","provider":"github-copilot"})");
  EXPECT_EQ(started.url, "https://github.example/login/device");
  EXPECT_FALSE(started.callback_port);
  const std::string poll = R"({"loginId":")" + started.login_id + R"("})";
  EXPECT_EQ(run.call("PollAgentLogin", poll),
            R"({"status":"pending","message":"Enter the code ABCD-1234 on GitHub.","url":"https://github.example/login/device"})");
  std::string reply;
  for (int i = 0; i < 200; ++i) {
    reply = run.call("PollAgentLogin", poll);
    if (reply.find("pending") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reply, R"({"status":"done"})");
  {
    std::lock_guard lock(provider.mutex);
    ASSERT_EQ(provider.token_polls.size(), 3u);
    EXPECT_GE(provider.token_polls[0] - asked, std::chrono::milliseconds(900)) << "one interval before the first";
    EXPECT_GE(provider.token_polls[1] - provider.token_polls[0], std::chrono::milliseconds(5900)) << "slowed down by 5 s";
    EXPECT_GE(provider.token_polls[2] - provider.token_polls[1], std::chrono::milliseconds(5900));
  }
  auto listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].harness, proto::HarnessKind::Opencode);
  EXPECT_EQ(listed->accounts[0].provider, "github-copilot");
  EXPECT_EQ(listed->accounts[0].email, "octo@x.io");
  EXPECT_TRUE(listed->accounts[0].active);
  const auto auth = apps::testing::slurp(run.home.home / ".local" / "share" / "opencode" / "auth.json");
  EXPECT_NE(auth.find(R"("refresh": "gho_e2e_secret")"), std::string::npos) << auth;
  run.stop();
  EXPECT_EQ(run.engine->out().find("gho_e2e_secret"), std::string::npos);
}

// A `codex` that prints its sign-in URL like the real one and then, in
// mode "write", writes a ChatGPT login into its CODEX_HOME; in any mode it
// then waits to be ended. Its pid goes to PID_FILE.
constexpr std::string_view codex_script = R"(#!/bin/sh
[ "$1" = login ] || exit 2
echo $$ > "$PID_FILE"
printf 'Starting local login server on http://localhost:1455.\n'
printf 'If your browser did not open, navigate to this URL to authenticate:\n\n'
printf '\033[1mhttps://auth.openai.com/oauth/authorize?response_type=code&redirect_uri=http%%3A%%2F%%2Flocalhost%%3A1455%%2Fauth%%2Fcallback&state=s1\033[0m.\n'
if [ "$CODEX_SCRIPT_MODE" = write ]; then
  cat > "$CODEX_HOME/auth.json" <<JSON
{"tokens":{"id_token":"$ID_TOKEN","access_token":"codex-e2e-secret","refresh_token":"codex-refresh-secret","account_id":"acc-cx"}}
JSON
fi
exec sleep 300
)";

struct CodexSignInE2e : SignInE2e {
  std::filesystem::path bin = run.home.dir.path() / "bin";
  std::filesystem::path pid_file = run.home.dir.path() / "codex.pid";
  void SetUp() override {
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << codex_script;
    std::filesystem::permissions(bin / "codex", std::filesystem::perms(0755));
    run.env["CODEX_EXECUTABLE"] = (bin / "codex").string();
    run.env["PID_FILE"] = pid_file.string();
    run.env["ID_TOKEN"] =
        test::unsigned_jwt(R"({"email":"cx@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc-cx"}})");
  }
  bool child_alive() {
    const auto text = apps::testing::slurp(pid_file);
    if (text.empty()) return false;
    return ::kill(std::stoi(text), 0) == 0;
  }
  bool homes_left() const {
    const auto accounts = run.home.data / "agent-accounts";
    if (!std::filesystem::exists(accounts)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(accounts))
      if (entry.path().filename().string().starts_with(".login-")) return true;
    return false;
  }
  bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 100; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
  }
};

TEST_F(CodexSignInE2e, CodexLoginInAPrivateHomeIsSavedAndMadeLive) {
  run.env["CODEX_SCRIPT_MODE"] = "write";
  SignInE2e::SetUp();
  auto started = start(R"({"harness":"codex"})");
  EXPECT_EQ(started.url,
            "https://auth.openai.com/oauth/authorize?response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&state=s1");
  EXPECT_EQ(started.callback_port, 1455);
  EXPECT_TRUE(homes_left());
  std::string reply;
  for (int i = 0; i < 50; ++i) {
    reply = run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})");
    if (reply.find("pending") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reply, R"({"status":"done"})");
  EXPECT_TRUE(eventually([&] { return !child_alive(); })) << "the finished sign-in's child is stopped";
  EXPECT_FALSE(homes_left());
  auto listed = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].harness, proto::HarnessKind::Codex);
  EXPECT_EQ(listed->accounts[0].email, "cx@x.io");
  EXPECT_TRUE(listed->accounts[0].active);
  EXPECT_NE(apps::testing::slurp(run.home.home / ".codex" / "auth.json").find("codex-e2e-secret"), std::string::npos);
  run.stop();
  EXPECT_EQ(run.engine->out().find("codex-e2e-secret"), std::string::npos);
}

TEST_F(CodexSignInE2e, ACancelAndTheEngineStopKillTheChildAndRemoveTheHome) {
  SignInE2e::SetUp();
  auto started = start(R"({"harness":"codex"})");
  ASSERT_TRUE(eventually([&] { return child_alive(); }));
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"),
            R"({"status":"pending","url":")" + started.url + R"(","callbackPort":1455})");
  EXPECT_EQ(run.call("CancelAgentLogin", R"({"loginId":")" + started.login_id + R"("})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return !child_alive(); }));
  EXPECT_FALSE(homes_left());

  std::filesystem::remove(pid_file);
  (void)start(R"({"harness":"codex"})");
  ASSERT_TRUE(eventually([&] { return child_alive(); }));
  run.stop();
  EXPECT_FALSE(child_alive()) << "no child outlives the engine";
  EXPECT_FALSE(homes_left());
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The pinned real `codex login`: its URL from its own output, its listener
// on 1455, and a cancel that ends it and frees the port.
TEST_F(SignInE2e, TheRealCodexLoginGivesItsUrlAndACancelFreesItsPort) {
  const auto program = std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules/.bin/codex";
  NEED_INSTALLED(test::missing_file(program, "the pinned Codex CLI"));
  run.stop();
  apps::testing::RunningEngine again;
  again.env["CODEX_EXECUTABLE"] = program.string();
  again.start();
  auto reply = again.call("StartAgentLogin", R"({"harness":"codex"})");
  auto started = json::read<api::AgentLoginStart>(reply);
  ASSERT_TRUE(started) << reply;
  EXPECT_TRUE(started->url.starts_with("https://auth.openai.com/oauth/authorize?")) << started->url;
  const auto redirect = query_value(started->url, "redirect_uri").value_or("");
  EXPECT_TRUE(redirect == "http://localhost:1455/auth/callback" || redirect == "http://127.0.0.1:1455/auth/callback")
      << redirect;
  EXPECT_EQ(started->callback_port, 1455);
  EXPECT_TRUE(port_open(1455));
  EXPECT_EQ(again.call("CancelAgentLogin", R"({"loginId":")" + started->login_id + R"("})"), R"({"ok":true})");
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = !port_open(1455);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(freed) << "port 1455 is free again";
  again.stop();
}

TEST_F(SignInE2e, ARelayedCallbackReachesTheSignInOnlyForTheDeviceThatAsked) {
  auto started = start(R"({"harness":"claude-code","requesterDeviceId":"dev-r"})");
  ASSERT_TRUE(started.callback_port);
  provider.expect("relayed-code", started);
  const auto state = query_value(started.url, "state").value();
  auto relay = [&](const std::string& device, const std::string& path) {
    return run.call("RelayAgentLoginCallback", R"({"loginId":")" + started.login_id + R"(","requesterDeviceId":")" +
                                                   device + R"(","path":")" + path + R"("})");
  };
  const std::string path = "/callback?code=relayed-code&state=" + state;
  EXPECT_EQ(relay("dev-x", path), R"(err: "this sign-in callback belongs to another device")");
  EXPECT_EQ(relay("dev-r", "/callback?a=b c"), R"(err: "not a sign-in callback path")");
  EXPECT_EQ(relay("dev-r", "/favicon.ico"), R"({"status":404})");
  EXPECT_EQ(relay("dev-r", path),
            R"({"status":302,"location":")" + provider.server.base() + R"(/oauth/code/success?app=claude-code"})");
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"), R"({"status":"done"})");
  EXPECT_EQ(relay("dev-r", path), R"(err: "no sign-in is waiting for this callback")") << "finished: unregistered";
}

TEST_F(SignInE2e, ARelayedCallbackWhoseListenerHasGoneIsRefusedAndTheEngineGoesOn) {
  // Signed in and not yet polled: the listener has closed, the relay's
  // registration stands.
  auto started = start(R"({"harness":"claude-code","requesterDeviceId":"dev-r"})");
  ASSERT_TRUE(started.callback_port);
  provider.expect("relayed-code", started);
  const auto path = "/callback?code=relayed-code&state=" + query_value(started.url, "state").value();
  auto relay = [&] {
    return run.call("RelayAgentLoginCallback", R"({"loginId":")" + started.login_id +
                                                   R"(","requesterDeviceId":"dev-r","path":")" + path + R"("})");
  };
  ASSERT_TRUE(relay().starts_with(R"({"status":302,)"));
  ASSERT_TRUE(listener_gone(*started.callback_port));
  const auto relayed = relay();
  EXPECT_TRUE(relayed.starts_with(R"(err: "couldn't reach the sign-in: )")) << relayed;
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + started.login_id + R"("})"), R"({"status":"done"})")
      << "the engine still answers";
}

TEST_F(SignInE2e, RefusalsCancelAndShutdown) {
  EXPECT_EQ(run.call("StartAgentLogin", R"({"harness":"mock"})"), R"(err: "agent logins are not supported for Mock")");
  EXPECT_EQ(run.call("StartAgentLogin", R"({"harness":"pi","provider":"openai"})"),
            R"(err: "tessarin can't add a openai login for pi — sign in with `pi` itself.")");
  EXPECT_EQ(run.call("CancelAgentLogin", R"({"loginId":"never"})"), R"({"ok":true})");
  EXPECT_EQ(run.call("CompleteAgentLogin", R"({"loginId":"never","code":"x"})"),
            R"(err: "This sign-in attempt expired — start again.")");

  // A second Claude start ends the first.
  auto first = start(R"({"harness":"claude-code"})");
  auto second = start(R"({"harness":"claude-code"})");
  EXPECT_EQ(run.call("PollAgentLogin", R"({"loginId":")" + first.login_id + R"("})"),
            R"(err: "This sign-in attempt expired — start again.")");
  EXPECT_TRUE(listener_gone(*first.callback_port));
  EXPECT_EQ(run.call("CancelAgentLogin", R"({"loginId":")" + second.login_id + R"("})"), R"({"ok":true})");
  EXPECT_TRUE(listener_gone(*second.callback_port));

  // One left pending when the engine stops: its listener goes with it.
  auto third = start(R"({"harness":"claude-code"})");
  run.stop();
  EXPECT_TRUE(listener_gone(*third.callback_port));
  const auto accounts = run.home.data / "agent-accounts";
  if (std::filesystem::exists(accounts))
    for (const auto& entry : std::filesystem::directory_iterator(accounts))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".login-")) << entry.path();
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
