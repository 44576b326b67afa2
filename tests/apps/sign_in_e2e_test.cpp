// Product sign-in through the engine program, as the window drives it over
// its WebSocket: a real headless Chromium opens the authorize page of the
// fake provider and follows its redirect to the engine's loopback callback;
// a pasted code finishes a headless sign-in; organisations go through the
// fake edge; a restarted (synced) engine stops when the user signs out.
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "engine_process.hpp"
#include "support/captured_run.hpp"
#include "support/fake_sign_in.hpp"
#include "support/required_program.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using testing::RunningEngine;

std::string query(const std::string& url, std::string_view key) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "unparsed";
  for (auto p : parsed->params())
    if (p.key == key) return std::string(p.value);
  return "absent";
}

// The `url` member of a SignIn reply.
std::string url_of(const std::string& reply) {
  auto value = json::parse(reply);
  if (!value || !value->find("url") || !value->find("url")->is_string()) return "no url in " + reply;
  return value->find("url")->as_string();
}

// Every file under `dir` but the session file, which is where the refresh
// token belongs.
std::string everything_logged(const RunningEngine& e) {
  std::string all = e.engine ? e.engine->out() + e.engine->err() : "";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(e.home.dir.path(), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file() || it->path().filename() == "session.json" || it->file_size() > 8 * 1024 * 1024)
      continue;
    all += testing::slurp(it->path());
  }
  return all;
}

const std::string signed_in_main =
    R"({"state":"signedIn","user":{"id":"user_01","email":"ada@example.com","name":"Ada"},"orgId":"org_main"})";

TEST(SignInE2e, BrowserSignInPastedCodesOrganisationsAndSignOutOfASyncedEngine) {
  NEED_INSTALLED(test::missing_program("chromium"));
  auto chromium = test::find_program("chromium");

  test::FakeSignInService fake;
  fake.add_org({"ws_main", "org_main", "Main"});
  fake.add_org({"ws_gone", "org_gone", "Gone"}, /*member=*/false);

  RunningEngine e;
  e.env["TESSARIN_WORKOS_API_BASE"] = fake.api_base();
  e.env["TESSARIN_EDGE_URL"] = fake.edge_url();
  e.env["TESSARIN_WORKOS_CLIENT_ID"] = fake.client_id;
  e.env["TESSARIN_CALLBACK_PORT"] = "0";
  e.start();

  const auto status_stream = e.next_id++;
  e.client->send(status_stream, "AuthStatus", "null");
  EXPECT_EQ(json::write(e.client->next_item(status_stream)), R"({"state":"signedOut"})");

  // The browser's round trip.
  const auto url = url_of(e.call("SignIn", "null"));
  ASSERT_TRUE(url.starts_with(fake.api_base() + "/user_management/authorize?")) << url;
  ASSERT_TRUE(query(url, "redirect_uri").starts_with("http://127.0.0.1:")) << url;
  test::TempDir profile;
  auto browser = test::run_captured({*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-dev-shm-usage", "--log-level=3", "--user-data-dir=" + profile.path().string(),
                                     "--dump-dom", url},
                                    {{"HOME", profile.path().string()}, {"PATH", "/usr/bin:/bin"}}, std::nullopt, 60s);
  EXPECT_NE(browser.out.find("You are signed in to Tessarin"), std::string::npos) << browser.out;
  auto signed_in = e.client->item_where(status_stream, [](const json::Value& item) {
    return item.find("state") && item.find("state")->as_string() == "signedIn";
  });
  EXPECT_EQ(json::write(signed_in), signed_in_main);
  EXPECT_TRUE(std::filesystem::exists(e.home.data / "session.json"));

  // A headless sign-in: a bad code, then the code the edge's page shows.
  const auto headless = url_of(e.call("SignInHeadless", "null"));
  EXPECT_EQ(query(headless, "redirect_uri"), fake.edge_url() + "/signin/code");
  EXPECT_EQ(e.call("CompleteSignIn", R"({"code":"not-a-code"})"),
            R"(err: "invalid or expired sign-in code — start sign-in again and paste the full code")");
  auto shown = test::run_captured({*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-dev-shm-usage", "--log-level=3", "--user-data-dir=" + profile.path().string(),
                                   "--dump-dom", headless},
                                  {{"HOME", profile.path().string()}, {"PATH", "/usr/bin:/bin"}}, std::nullopt, 60s);
  const auto pasted = query(headless, "state") + "." + fake.last_code();
  EXPECT_NE(shown.out.find(pasted), std::string::npos) << shown.out;
  EXPECT_EQ(e.call("CompleteSignIn", "[" + json::write(json::Value(pasted)) + "]"), signed_in_main);
  EXPECT_EQ(e.call("CompleteSignIn", "[\"" + pasted + "\"]"),
            R"(err: "invalid or expired sign-in code — start sign-in again and paste the full code")")
      << "a code is good once";

  // Organisations.
  EXPECT_EQ(e.call("ListOrgs", "null"), R"([{"id":"ws_main","organizationId":"org_main","name":"Main"}])");
  auto created = json::parse(e.call("CreateOrg", R"({"name":"Team"})"));
  ASSERT_TRUE(created && created->find("organizationId")) << "CreateOrg";
  const auto team = created->find("organizationId")->as_string();
  EXPECT_EQ(json::write(*created->find("name")), R"("Team")");
  EXPECT_NE(e.call("ListOrgs", "null").find(team), std::string::npos);
  EXPECT_EQ(e.call("SelectOrg", R"({"organizationId":"org_gone"})"),
            R"(err: "could not switch to that workspace — you may no longer be a member")");
  EXPECT_EQ(e.call("SelectOrg", R"({"organizationId":"org_main"})"), signed_in_main);
  EXPECT_EQ(e.call("CreateOrg", "null").rfind("err: ", 0), 0u);
  e.stop();
  EXPECT_EQ(e.engine->wait_for(1s), std::optional<int>(0)) << "a clean stop";

  // The next start reads the session: a synced engine, which signing out stops.
  const auto before_restart = everything_logged(e);
  e.start();
  EXPECT_NE(e.call("EngineInfo", "null").find(R"("workspaceScope":"synced")"), std::string::npos);
  const auto again = e.next_id++;
  e.client->send(again, "AuthStatus", "null");
  EXPECT_EQ(json::write(e.client->next_item(again)), signed_in_main);
  EXPECT_EQ(e.call("SignOut", "null"), R"({"ok":true})");
  EXPECT_EQ(e.engine->wait_for(60s), std::optional<int>(0)) << "a synced engine stops when the user signs out";
  EXPECT_FALSE(std::filesystem::exists(e.home.data / "session.json"));

  const auto logged = before_restart + everything_logged(e);
  EXPECT_NE(logged.find("signed out; stopping the synced background engine"), std::string::npos);
  for (const auto& secret : fake.issued_secrets())
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a token or code reached a log or file";
}

}  // namespace
}  // namespace tessarin::apps
