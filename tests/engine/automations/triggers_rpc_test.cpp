// Automation triggers through the real engine program over a WebSocket
// client: a commit in a project fires its git automation (the watcher's
// baseline first, then the move), and a pull request opened on the fake
// GitHub, seen by the real gh, fires the project's pull-request automation;
// each run carries its event's label and id; Linear connects with an API
// key against a fake Linear, lists its teams, a new issue there fires the
// Linear automation, and disconnecting forgets the key; signing in through
// the browser, played by the test against the loopback callback, with the
// fake checking the PKCE verifier against the challenge.
#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/automations/trigger_state.hpp"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/time/rfc3339.hpp"
#include "support/fake_github.hpp"
#include "support/fake_linear.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

using test::eventually;

bool has_state_file(const std::filesystem::path& folder, std::string_view kind) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(std::string(kind) + "-")) return true;
  return false;
}

TEST(AutomationTriggersRpc, ACommitInTheProjectFiresItsGitAutomation) {
  apps::testing::RunningEngine e;
  test::GitRepo repo{"project"};
  repo.commit("README.md", "hello\n", "first");
  e.env["TESSARIN_MOCK_DELAY_MS"] = "10";
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                 repo.root().string() + R"("})"),
            R"({"ok":true})");
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":{"name":"On push","projectId":"s1",)"
      R"("triggers":[{"kind":"git","events":["branch_updated"],"branches":["main"]}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Review {{branch}} at {{sha}}"},)"
      R"("delivery":{"notify":"never"}}})");
  const std::string id = json::string_member_or_empty(parsed(saved), "id");
  ASSERT_TRUE(id.starts_with("aut_")) << saved;

  // The watcher's first snapshot is its baseline: saved, nothing fired.
  const std::filesystem::path triggers = e.home.data / "automations" / "triggers";
  ASSERT_TRUE(eventually([&] { return has_state_file(triggers, "git"); })) << e.engine->err();
  // A branch the trigger does not name fires nothing; main does.
  repo.git({"branch", "topic"});
  const std::string sha = repo.commit("README.md", "two\n", "second");

  json::Value run;
  const bool fired = eventually([&] {
    const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
    const json::Value* runs = listed.find("runs");
    if (!runs || runs->as_array().empty()) return false;
    run = runs->as_array().front();
    return true;
  });
  ASSERT_TRUE(fired) << e.engine->err();
  const json::Value& trigger = *run.find("trigger");
  EXPECT_EQ(json::string_member_or_empty(trigger, "kind"), "git");
  EXPECT_EQ(json::string_member_or_empty(trigger, "label"), "main updated (" + sha.substr(0, 7) + ")");
  EXPECT_EQ(json::string_member_or_empty(trigger, "eventId"), "git:refs/heads/main:" + sha);
  // The run gets its chat.
  EXPECT_TRUE(eventually([&] {
    const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
    return !json::string_member_or_empty(listed.find("runs")->as_array().front(), "chatId").empty();
  })) << e.call("ListAutomationRuns", "{}");
  const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
  EXPECT_EQ(listed.find("runs")->as_array().size(), 1u) << json::write(listed);
  e.stop();
}

TEST(AutomationTriggersRpc, APullRequestOpenedOnGithubFiresItsAutomation) {
  const std::string pull =
      R"({"number":5,"title":"Add widgets","state":"OPEN","author":"alice","authorAssociation":"OWNER",)"
      R"("body":"It adds widgets","mergeCommit":null,"labels":{"nodes":[]},"reviewThreads":{"nodes":[]},)"
      R"("headRefOid":"5555555555555555555555555555555555555555","headRefName":"widgets",)"
      R"("commits":{"nodes":[{"commit":{"oid":"5555555555555555555555555555555555555555","checkSuites":{"nodes":[]}}}]}})";
  test::FakeGithub github(R"({"viewer":"octo","repositories":[{"nameWithOwner":"o/r","defaultBranch":"main",)"
                          R"("pullRequests":[)" + pull + "]}]}");
  apps::testing::RunningEngine e;
  e.env["GH_CONFIG_DIR"] = github.config_dir().string();
  e.env["GH_NO_UPDATE_NOTIFIER"] = "1";
  test::GitRepo repo{"project"};
  repo.commit("README.md", "hello\n", "first");
  repo.git({"remote", "add", "origin", "https://github.com/o/r.git"});
  // The poller's saved baseline holds no pull request, so pull request 5
  // is new to it: opened since it last looked.
  const std::filesystem::path triggers = e.home.data / "automations" / "triggers";
  std::filesystem::create_directories(triggers);
  ASSERT_TRUE(write_state_file(state_file_path(triggers, "pr", "o/r"), "{}").has_value());
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                 repo.root().string() + R"("})"),
            R"({"ok":true})");
  const std::string saved = e.call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":{"name":"Review PRs","projectId":"s1",)"
      R"("triggers":[{"kind":"pr","events":["opened","pushed"],"coalesceSeconds":0}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Review {{pr.title}}"},)"
      R"("delivery":{"notify":"never"}}})");
  const std::string id = json::string_member_or_empty(parsed(saved), "id");
  ASSERT_TRUE(id.starts_with("aut_")) << saved;

  json::Value run;
  const bool fired = eventually([&] {
    const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
    const json::Value* runs = listed.find("runs");
    if (!runs || runs->as_array().empty()) return false;
    run = runs->as_array().front();
    return true;
  });
  ASSERT_TRUE(fired) << e.engine->err() << test::read_file(github.log());
  const json::Value& trigger = *run.find("trigger");
  EXPECT_EQ(json::string_member_or_empty(trigger, "kind"), "pr");
  EXPECT_EQ(json::string_member_or_empty(trigger, "label"), "PR #5: opened");
  EXPECT_EQ(json::string_member_or_empty(trigger, "eventId"), "pr:5:opened:opened");
  // The poller saved what it saw.
  const std::string state = test::read_file(state_file_path(triggers, "pr", "o/r"));
  EXPECT_NE(state.find(R"("5":{"number":5,"title":"Add widgets")"), std::string::npos) << state;
  e.stop();
}

// The browser's request to the loopback callback; the whole answer.
std::string browser_get(std::uint16_t port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(AutomationTriggersRpc, LinearSignInThroughTheBrowserThenDisconnectRevokes) {
  test::FakeLinear linear("no-key");
  const std::uint16_t port = free_port();
  apps::testing::RunningEngine e;
  e.env["TESSARIN_LINEAR_API_URL"] = linear.base();
  e.env["TESSARIN_LINEAR_SIGN_IN_URL"] = linear.base();
  e.env["TESSARIN_LINEAR_REDIRECT_PORT"] = std::to_string(port);
  e.env["TESSARIN_LINEAR_CLIENT_ID"] = "test-client";
  ASSERT_NO_FATAL_FAILURE(e.start());
  EXPECT_EQ(e.call("PollAutomationIntegrationLogin", "{}"), R"({"state":"idle"})");
  EXPECT_EQ(e.call("StartAutomationIntegrationLogin", R"({"name":"jira"})"), R"(err: "Unknown integration jira")");
  const std::string started = e.call("StartAutomationIntegrationLogin", R"({"name":"linear"})");
  const std::string url = json::string_member_or_empty(parsed(started), "url");
  auto parsed_url = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed_url) << started;
  EXPECT_EQ(std::string(parsed_url->path()), "/oauth/authorize");
  std::map<std::string, std::string> query;
  std::vector<std::string> order;
  for (const auto& p : parsed_url->params()) {
    query[std::string(p.key)] = std::string(p.value);
    order.push_back(std::string(p.key));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "state",
                                             "code_challenge", "code_challenge_method", "prompt"}));
  EXPECT_EQ(query["client_id"], "test-client");
  EXPECT_EQ(query["redirect_uri"], "http://localhost:" + std::to_string(port) + "/linear/callback");
  EXPECT_EQ(query["scope"], "read,comments:create");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  linear.expect_sign_in("code-1", query["code_challenge"]);
  EXPECT_EQ(e.call("PollAutomationIntegrationLogin", "{}"), R"({"state":"pending"})");

  // The browser: the site icon, a stale link, then Linear's redirect.
  EXPECT_TRUE(browser_get(port, "/favicon.ico").starts_with("HTTP/1.1 404"));
  const std::string stale = browser_get(port, "/linear/callback?state=old&code=code-1");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 400")) << stale;
  EXPECT_NE(stale.find("out of date"), std::string::npos);
  const std::string done = browser_get(port, "/linear/callback?code=code-1&state=" + query["state"]);
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200")) << done;
  EXPECT_NE(done.find("Linear is connected"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return e.call("PollAutomationIntegrationLogin", "{}") == R"({"state":"done","user":"Ada Lovelace"})";
  }, 20s)) << e.call("PollAutomationIntegrationLogin", "{}") << [&] {
    std::string out;
    for (const auto& seen : linear.requests()) out += seen.target + " " + seen.body + "\n";
    return out;
  }();
  EXPECT_EQ(e.call("ListLinearTeams", "{}"),
            R"({"teams":[{"key":"ENG","name":"Engineering"}],"projects":["Launch"]})");

  EXPECT_EQ(e.call("DisconnectAutomationIntegration", R"({"name":"linear"})"), "{}");
  EXPECT_EQ(linear.revoked(), (std::vector<std::string>{"tok_refresh_1", "tok_access_1"}));
  EXPECT_EQ(e.call("ListLinearTeams", "{}"), R"(err: "Linear isn't connected")");
  // A new sign-in, cancelled.
  ASSERT_FALSE(json::string_member_or_empty(parsed(e.call("StartAutomationIntegrationLogin", R"({"name":"linear"})")), "url").empty());
  EXPECT_EQ(e.call("PollAutomationIntegrationLogin", R"({"cancel":true})"), R"({"state":"idle"})");
  e.stop();
  EXPECT_EQ(e.engine->err().find("tok_access_1"), std::string::npos);
}

TEST(AutomationTriggersRpc, LinearConnectsListsTeamsFiresOnANewIssueAndDisconnects) {
  const std::string key = "lin_api_0123456789secret";
  test::FakeLinear linear(key);
  // Created after the poller starts from "now": new to it.
  const std::string created = format_rfc3339(now_timestamp() + std::chrono::hours(1));
  linear.set_issues({R"({"id":"uuid-7","identifier":"ENG-7","title":"Crash on start","description":"Boom",)"
                     R"("url":"https://linear.app/x/ENG-7","createdAt":")" + created +
                     R"(","priorityLabel":"High","team":{"key":"ENG","name":"Engineering"},"project":null,)"
                     R"("creator":{"name":"Ada"},"labels":{"nodes":[{"name":"Bug"}]}})"});
  apps::testing::RunningEngine e;
  e.env["TESSARIN_LINEAR_API_URL"] = linear.base();
  test::GitRepo repo{"project"};
  repo.commit("README.md", "hello\n", "first");
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                 repo.root().string() + R"("})"),
            R"({"ok":true})");

  EXPECT_EQ(e.call("ConnectAutomationIntegration", R"({"name":"linear","apiKey":"   "})"),
            R"(err: "Paste a Linear API key")");
  EXPECT_EQ(e.call("ConnectAutomationIntegration", R"({"name":"Linear","apiKey":"x"})"),
            R"(err: "Unknown integration Linear")");
  const std::string refused = e.call("ConnectAutomationIntegration", R"({"name":"linear","apiKey":"wrong"})");
  EXPECT_EQ(refused, R"(err: "Linear: Authentication required, not authenticated")");
  EXPECT_EQ(e.call("ListLinearTeams", "{}"), R"(err: "Linear isn't connected")");
  EXPECT_EQ(e.call("ConnectAutomationIntegration", R"({"name":"linear","apiKey":"  )" + key + R"(  "})"),
            R"({"user":"Ada Lovelace"})");
  EXPECT_EQ(e.call("ListLinearTeams", "{}"),
            R"({"teams":[{"key":"ENG","name":"Engineering"}],"projects":["Launch"]})");
  EXPECT_NE(e.call("ListAutomations", "{}").find(R"("integrations":{"linear":"Ada Lovelace"})"), std::string::npos)
      << e.call("ListAutomations", "{}");

  const std::string saved = e.call(
      "SaveAutomation",
      R"({"confirmFullAccess":true,"automation":{"name":"Triage","projectId":"s1",)"
      R"("triggers":[{"kind":"linear","team":" eng ","labels":["bug"]}],)"
      R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Triage {{issue.identifier}}"},)"
      R"("delivery":{"notify":"never"}}})");
  const std::string id = json::string_member_or_empty(parsed(saved), "id");
  ASSERT_TRUE(id.starts_with("aut_")) << saved;
  json::Value run;
  const bool fired = eventually([&] {
    const json::Value listed = parsed(e.call("ListAutomationRuns", R"({"id":")" + id + R"("})"));
    const json::Value* runs = listed.find("runs");
    if (!runs || runs->as_array().empty()) return false;
    run = runs->as_array().front();
    return true;
  });
  ASSERT_TRUE(fired) << e.engine->err();
  const json::Value& trigger = *run.find("trigger");
  EXPECT_EQ(json::string_member_or_empty(trigger, "kind"), "linear");
  EXPECT_EQ(json::string_member_or_empty(trigger, "label"), "ENG-7: Crash on start");
  EXPECT_EQ(json::string_member_or_empty(trigger, "eventId"), "linear:uuid-7");
  // The poller asked with the stored key and moved its baseline.
  bool polled_with_key = false;
  for (const auto& seen : linear.requests())
    polled_with_key = polled_with_key || (seen.header("Authorization") == key && seen.body.find("NewIssues") != std::string::npos);
  EXPECT_TRUE(polled_with_key);
  const std::filesystem::path state = state_file_path(e.home.data / "automations" / "triggers", "linear", "issues");
  EXPECT_TRUE(eventually([&] { return test::read_file(state).find(created.substr(0, 16)) != std::string::npos; }, 10s))
      << test::read_file(state);

  EXPECT_EQ(e.call("DisconnectAutomationIntegration", R"({"name":"linear"})"), "{}");
  EXPECT_EQ(e.call("ListLinearTeams", "{}"), R"(err: "Linear isn't connected")");
  EXPECT_EQ(test::read_file(e.home.data / "automation-secrets.json").find(key), std::string::npos);
  // The key reached no log line.
  e.stop();
  EXPECT_EQ(e.engine->err().find(key), std::string::npos);
  EXPECT_EQ(e.engine->out().find(key), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::automations
