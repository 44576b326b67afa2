// The sign-ins that run an agent's own program, through the real engine
// program over a WebSocket client: scripted `grok`, `hermes` and Cursor
// shim in private homes, and ACP servers for Devin and Antigravity that
// show a sign-in page and write their login. Each waits for a "go" file, so
// the test sees the pending state (URL, device code) before the login
// lands.
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "apps/engine_process.hpp"
#include "api/accounts/agent_accounts_reply.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/json/codec.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

constexpr std::string_view grok_script = R"(#!/bin/sh
[ "$*" = "--no-auto-update login --device-auth" ] || { echo "unexpected arguments: $*"; exit 2; }
echo $$ > "$PID_DIR/grok"
printf 'Open https://accounts.x.ai/device in your browser.\n'
printf 'Your code: \033[1mABCD-1234\033[0m\n'
while [ ! -f "$GO_FILE" ]; do sleep 0.05; done
cat > "$GROK_HOME/auth.json" <<JSON
{"https://auth.x.ai":{"key":"grok-e2e-secret","user_id":"u-grok","email":"gia@x.io","first_name":"Gia"}}
JSON
exec sleep 300
)";

constexpr std::string_view hermes_script = R"(#!/bin/sh
echo $$ > "$PID_DIR/hermes"
case "$*" in
  "auth add nous --type oauth --no-browser"|"auth add openai-codex --type oauth --no-browser") ;;
  *) echo "unexpected arguments: $*"; exit 2 ;;
esac
[ -z "$BROWSER" ] || { echo "a browser was set"; exit 3; }
printf 'Visit https://portal.nousresearch.com/device and enter code WXYZ-9876\n'
while [ ! -f "$GO_FILE" ]; do sleep 0.05; done
echo "shared=$HERMES_SHARED_AUTH_DIR" > "$HERMES_HOME/signed-in"
if [ "$HERMES_MODE" = fail ]; then
  echo "working"
  echo "error: refresh refused for sk-ant-oat01-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"
  exit 1
fi
exit 0
)";

constexpr std::string_view cursor_shim = R"(#!/bin/sh
echo $$ > "$PID_DIR/cursor"
[ "$1" = login ] || exit 2
echo '{"ev":"progress"}'
echo '{"ev":"auth-url","url":"https://cursor.com/loginDeepControl?challenge=c1"}'
while [ ! -f "$GO_FILE" ]; do sleep 0.05; done
printf '{"apiKey":"cursor-e2e-secret","email":"cy@x.io"}' > "$2"
echo '{"ev":"logged-in","email":"cy@x.io"}'
exit 0
)";

// An ACP server: answers initialize with its methods and, at authenticate,
// shows its sign-in page (Devin through $BROWSER, Antigravity on a marked
// stdout line), waits for the go file, writes its login and answers.
constexpr std::string_view acp_server = R"(#!/usr/bin/env python3
import json, os, subprocess, sys, time
kind = os.environ["ACP_KIND"]
def trace(text):
    with open(os.path.join(os.environ["PID_DIR"], kind + ".trace"), "a") as f:
        f.write("%.3f %s\n" % (time.time(), text))
# The engine asks installed agents for their version too: that run is not
# the server, and must not take its pid file.
if sys.argv[1:] == ["--version"]:
    print("1.0.0"); sys.exit(0)
with open(os.path.join(os.environ["PID_DIR"], kind), "w") as f:
    f.write(str(os.getpid()))
methods = ["devin-browser"] if kind == "devin" else ["oauth-personal"]
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    trace("got " + line.strip())
    msg = json.loads(line)
    if msg.get("method") == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": 1, "authMethods": [{"id": m} for m in methods]}})
    elif msg.get("method") == "authenticate":
        method = msg["params"]["methodId"]
        if method not in methods:
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32602, "message": "bad method " + method}}); continue
        if kind == "devin":
            sys.stderr.write("see https://evil.example/auth/cli/x\n"); sys.stderr.flush()
            subprocess.run([os.environ["BROWSER"], "https://app.devin.ai/auth/cli/start?redirect_uri=http%3A%2F%2Flocalhost%3A5123%2Fcb"])
        else:
            print("Open the following link to authenticate the ACP server: https://accounts.google.com/o/oauth2/auth?x=1", flush=True)
        while not os.path.exists(os.environ["GO_FILE"]):
            time.sleep(0.05)
        trace("go")
        if kind == "devin":
            folder = os.path.join(os.environ["XDG_DATA_HOME"], "devin")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "credentials.toml"), "w") as f:
                f.write('windsurf_api_key = "devin-e2e-secret-key1"\n')
        else:
            folder = os.path.join(os.environ["GEMINI_HOME"], "antigravity-acp")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "acp_token.json"), "w") as f:
                f.write('{"access_token":"ag-e2e-secret"}')
        trace("written")
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {}})
)";

struct ProgramSignInE2e : ::testing::Test {
  apps::testing::RunningEngine run;
  std::filesystem::path bin = run.home.dir.path() / "bin";
  std::filesystem::path pids = run.home.dir.path() / "pids";
  std::filesystem::path go = run.home.dir.path() / "go";
  std::filesystem::path hermes_home = run.home.dir.path() / "hermes-home";
  std::filesystem::path gemini_home = run.home.dir.path() / "gemini-home";

  void install(const std::string& name, std::string_view text) {
    std::ofstream(bin / name) << text;
    std::filesystem::permissions(bin / name, std::filesystem::perms(0755));
  }
  void SetUp() override {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(pids);
    std::filesystem::create_directories(hermes_home);
    std::filesystem::create_directories(gemini_home);
    install("grok", grok_script);
    install("hermes", hermes_script);
    install("cursor-shim", cursor_shim);
    install("acp-server", acp_server);
    run.env["GROK_EXECUTABLE"] = (bin / "grok").string();
    run.env["HERMES_EXECUTABLE"] = (bin / "hermes").string();
    run.env["CURSOR_SDK_SHIM_EXECUTABLE"] = (bin / "cursor-shim").string();
    run.env["DEVIN_EXECUTABLE"] = (bin / "acp-server").string();
    run.env["ANTIGRAVITY_ACP_EXECUTABLE"] = (bin / "acp-server").string();
    run.env["HERMES_HOME"] = hermes_home.string();
    run.env["GEMINI_HOME"] = gemini_home.string();
    run.env["PID_DIR"] = pids.string();
    run.env["GO_FILE"] = go.string();
  }
  api::AgentLoginStart start(const std::string& params) {
    auto reply = run.call("StartAgentLogin", params);
    auto started = json::read<api::AgentLoginStart>(reply);
    EXPECT_TRUE(started) << reply << run.engine->err().substr(0, 6000);
    return started.value_or(api::AgentLoginStart{});
  }
  std::string poll(const std::string& id) { return run.call("PollAgentLogin", R"({"loginId":")" + id + R"("})"); }
  // Polls until the answer is no longer pending, or 20 s have passed.
  std::string poll_until_settled(const std::string& id) {
    std::string reply;
    for (int i = 0; i < 200; ++i) {
      reply = poll(id);
      if (reply.find(R"("status":"pending")") == std::string::npos) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  }
  std::string poll_until(const std::string& id, const std::string& part) {
    std::string reply;
    for (int i = 0; i < 200; ++i) {
      reply = poll(id);
      if (reply.find(part) != std::string::npos) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  }
  bool alive(const std::string& name) {
    const auto text = apps::testing::slurp(pids / name);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
  }
  bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 200; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
  }
  int homes() const {
    int count = 0;
    const auto accounts = run.home.data / "agent-accounts";
    if (std::filesystem::exists(accounts))
      for (const auto& entry : std::filesystem::directory_iterator(accounts))
        if (entry.path().filename().string().starts_with(".login-")) ++count;
    return count;
  }
  std::optional<api::AgentAccount> listed(proto::HarnessKind harness) {
    auto snapshot = json::read<api::AgentAccountsSnapshot>(run.call("ListAgentAccounts", "{}"));
    EXPECT_TRUE(snapshot);
    if (snapshot)
      for (const auto& account : snapshot->accounts)
        if (account.harness == harness) return account;
    return std::nullopt;
  }
  void no_secret_in_the_log(const std::vector<std::string>& secrets) {
    run.stop();
    for (const auto& secret : secrets) {
      EXPECT_EQ(run.engine->out().find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.engine->err().find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(ProgramSignInE2e, GrokShowsItsDeviceCodeThenItsLoginIsSavedAndMadeLive) {
  run.start();
  auto started = start(R"({"harness":"grok"})");
  EXPECT_EQ(started.url, "https://accounts.x.ai/device");
  EXPECT_EQ(started.mode, api::AgentLoginMode::Browser);
  EXPECT_EQ(homes(), 1);
  EXPECT_EQ(poll(started.login_id),
            R"({"status":"pending","message":"Enter the code ABCD-1234 when asked.","url":"https://accounts.x.ai/device"})");
  std::ofstream(go) << "";
  EXPECT_EQ(poll_until_settled(started.login_id), R"({"status":"done"})");
  EXPECT_TRUE(eventually([&] { return !alive("grok"); })) << "the finished sign-in's child is stopped";
  EXPECT_EQ(homes(), 0);
  auto account = listed(proto::HarnessKind::Grok);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "gia@x.io");
  EXPECT_TRUE(account->active);
  no_secret_in_the_log({"grok-e2e-secret"});
}

TEST_F(ProgramSignInE2e, HermesSucceedsByItsExitAndFailsWithItsLastLineMasked) {
  run.start();
  auto started = start(R"({"harness":"hermes","provider":"nous"})");
  EXPECT_EQ(started.url, "https://portal.nousresearch.com/device");
  EXPECT_EQ(poll(started.login_id),
            R"({"status":"pending","message":"Enter the code WXYZ-9876 when asked.","url":"https://portal.nousresearch.com/device"})");
  std::ofstream(go) << "";
  EXPECT_EQ(poll_until_settled(started.login_id), R"({"status":"done"})");
  const auto marker = apps::testing::slurp(hermes_home / "signed-in");
  EXPECT_NE(marker.find("/agent-accounts/.login-" + started.login_id + "/shared"), std::string::npos) << marker;
  EXPECT_EQ(homes(), 0);

  run.stop();
  std::filesystem::remove(go);
  run.env["HERMES_MODE"] = "fail";
  run.start();
  auto failing = start(R"({"harness":"hermes"})");
  EXPECT_EQ(run.call("StartAgentLogin", R"({"harness":"hermes","provider":"anthropic"})"),
            R"(err: "tessarin can't add a anthropic login for hermes — sign in with `hermes` itself.")");
  // The refused start cancelled nothing: the first is still pending.
  EXPECT_NE(poll(failing.login_id).find(R"("status":"pending")"), std::string::npos);
  std::ofstream(go) << "";
  const auto settled = poll_until_settled(failing.login_id);
  EXPECT_EQ(settled.find("sk-ant-oat01-AbCd"), std::string::npos) << settled;
  EXPECT_NE(settled.find(R"({"status":"error","message":"error: refresh refused for )"), std::string::npos) << settled;
  EXPECT_EQ(homes(), 0);
}

TEST_F(ProgramSignInE2e, CursorTakesItsUrlFromTheShimEventAndFinishesWithTheStoreFile) {
  run.start();
  auto started = start(R"({"harness":"cursor"})");
  EXPECT_EQ(started.url, "https://cursor.com/loginDeepControl?challenge=c1");
  EXPECT_EQ(poll(started.login_id), R"({"status":"pending","url":"https://cursor.com/loginDeepControl?challenge=c1"})");
  std::ofstream(go) << "";
  EXPECT_EQ(poll_until_settled(started.login_id), R"({"status":"done"})");
  EXPECT_EQ(homes(), 0);
  auto account = listed(proto::HarnessKind::Cursor);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "cy@x.io");
  EXPECT_TRUE(account->active);
  no_secret_in_the_log({"cursor-e2e-secret"});
}

TEST_F(ProgramSignInE2e, AMissingProgramFailsTheStartAndLeavesNoHome) {
  run.env["GROK_EXECUTABLE"] = (bin / "no-such-grok").string();
  run.start();
  const auto reply = run.call("StartAgentLogin", R"({"harness":"grok"})");
  EXPECT_TRUE(reply.starts_with(R"(err: "The `grok` CLI was not found on this device — install it first. ()")) << reply;
  EXPECT_EQ(homes(), 0);
}

TEST_F(ProgramSignInE2e, DevinSignsInThroughItsAcpServerAndTheRecordedBrowserUrl) {
  run.env["ACP_KIND"] = "devin";
  run.start();
  auto first = start(R"({"harness":"devin"})");
  EXPECT_EQ(first.url, "");
  ASSERT_TRUE(eventually([&] { return alive("devin"); }));
  const auto first_home = run.home.data / "agent-accounts" / (".login-" + first.login_id);
  for (const char* folder : {"data", "config", "cache"}) EXPECT_TRUE(std::filesystem::is_directory(first_home / folder)) << folder;
  EXPECT_TRUE(std::filesystem::exists(first_home / "browser-url"));
  // A second start ends the first: its server and its home go.
  std::filesystem::remove(pids / "devin");
  auto started = start(R"({"harness":"devin"})");
  EXPECT_EQ(poll(first.login_id), R"(err: "This sign-in attempt expired — start again.")");
  EXPECT_FALSE(std::filesystem::exists(first_home));
  const auto url = "https://app.devin.ai/auth/cli/start?redirect_uri=http%3A%2F%2Flocalhost%3A5123%2Fcb";
  EXPECT_EQ(poll_until(started.login_id, "url"),
            std::string(R"({"status":"pending","url":")") + url + R"(","callbackPort":5123})");
  std::ofstream(go) << "";
  EXPECT_EQ(poll_until_settled(started.login_id), R"({"status":"done"})")
      << apps::testing::slurp(pids / "devin.trace") << run.engine->err();
  EXPECT_TRUE(eventually([&] { return !alive("devin"); }));
  EXPECT_EQ(homes(), 0);
  auto account = listed(proto::HarnessKind::Devin);
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->active);
  no_secret_in_the_log({"devin-e2e-secret-key1"});
}

TEST_F(ProgramSignInE2e, AntigravitySignsInThroughItsAcpServerAndAPendingOneEndsWithTheEngine) {
  run.env["ACP_KIND"] = "antigravity";
  run.start();
  auto started = start(R"({"harness":"antigravity"})");
  EXPECT_EQ(started.url, "");
  EXPECT_EQ(poll_until(started.login_id, "url"),
            R"({"status":"pending","url":"https://accounts.google.com/o/oauth2/auth?x=1"})");
  EXPECT_EQ(homes(), 0) << "Antigravity signs in into its own home";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(poll(started.login_id), R"({"status":"pending","url":"https://accounts.google.com/o/oauth2/auth?x=1"})")
      << apps::testing::slurp(pids / "antigravity.trace");
  std::ofstream(go) << "";
  EXPECT_EQ(poll_until_settled(started.login_id), R"({"status":"done"})")
      << apps::testing::slurp(pids / "antigravity.trace") << run.engine->err();
  EXPECT_TRUE(std::filesystem::exists(gemini_home / "antigravity-acp" / "acp_token.json"));

  // One left waiting at authenticate when the engine stops: no server
  // outlives it.
  std::filesystem::remove(go);
  std::filesystem::remove(pids / "antigravity");
  auto waiting = start(R"({"harness":"antigravity"})");
  (void)poll_until(waiting.login_id, "url");
  ASSERT_TRUE(alive("antigravity"));
  run.stop();
  EXPECT_TRUE(eventually([&] { return !alive("antigravity"); }));
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
