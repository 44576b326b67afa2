#include <sys/stat.h>

#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "engine/auth/session_file.hpp"
#include "sign_in_fixture.hpp"

namespace tessarin::engine::auth {
namespace {

using namespace std::chrono_literals;
using testing::SignInFixture;
using testing::status_text;

struct SignInFlow : SignInFixture {
  std::string query(const std::string& url, std::string_view key) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "unparsed";
    for (auto p : parsed->params())
      if (p.key == key) return std::string(p.value);
    return "absent";
  }
  unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::string callback(std::uint16_t port, const std::string& path_and_query) {
    return "http://127.0.0.1:" + std::to_string(port) + path_and_query;
  }
};

const std::string signed_in_main =
    R"({"state":"signedIn","user":{"id":"user_01","email":"ada@example.com","name":"Ada"},"orgId":"org_main"})";

TEST_F(SignInFlow, DesktopSignInReturnsThroughTheLoopbackCallback) {
  auto auth = make();
  auto url = run(auth->start_sign_in(false));
  ASSERT_TRUE(url) << url.error().message();
  const auto port = auth->callback_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(query(*url, "redirect_uri"), "http://127.0.0.1:" + std::to_string(*port) + "/callback");
  EXPECT_EQ(query(*url, "code_challenge_method"), "S256");
  EXPECT_EQ(query(*url, "client_id"), "client_test");
  EXPECT_EQ(query(*url, "code_challenge").size(), 43u);
  const auto state = query(*url, "state");

  // Neither a stray path nor a wrong or missing state ends the wait, and no
  // page repeats what it was sent.
  struct Case {
    std::string path;
    long status;
  };
  for (const auto& c : std::vector<Case>{{"/favicon.ico", 404},
                                          {"/callback?code=c&state=forged-state", 409},
                                          {"/callback?code=c", 409},
                                          {"/callback?state=&code=c", 409}}) {
    auto page = get(callback(*port, c.path));
    EXPECT_EQ(page.status, c.status) << c.path;
    EXPECT_EQ(page.body.find("forged"), std::string::npos);
  }
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");

  auto page = browse(*url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("You are signed in to Tessarin"), std::string::npos);
  EXPECT_EQ(page.body.find("secret"), std::string::npos);
  EXPECT_EQ(status_text(auth->status()), signed_in_main);

  // The session is on disk for the next start, readable by the owner only.
  const auto file = data / "session.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  auto reloaded = load_session(config(), rt::system_clock());
  ASSERT_TRUE(reloaded->current_session());
  EXPECT_EQ(reloaded->current_session()->refresh_token, fake.current_refresh_token());
  EXPECT_TRUE(reloaded->session_from_file());

  // The state was used: the same return again finds no listener.
  for (int i = 0; i < 500 && auth->callback_port(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(auth->callback_port());
  EXPECT_EQ(get(callback(*port, "/callback?code=c&state=" + state)).status, 0) << "nothing listens";
}

TEST_F(SignInFlow, ARefusedCodeEndsTheSignInWithTheFailurePage) {
  auto auth = make();
  auto url = run(auth->start_sign_in(false));
  ASSERT_TRUE(url);
  fake.script_token_reply({400, R"({"error":"invalid_grant","error_description":"code xyz"})"});
  auto page = browse(*url);
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("Sign-in did not complete"), std::string::npos);
  EXPECT_EQ(page.body.find("xyz"), std::string::npos);
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");
  EXPECT_FALSE(std::filesystem::exists(data / "session.json"));
}

TEST_F(SignInFlow, ABrowserSentBackWithAnErrorEndsTheSignInWithoutAnExchange) {
  auto auth = make();
  auto url = run(auth->start_sign_in(false));
  ASSERT_TRUE(url);
  const auto port = auth->callback_port();
  ASSERT_TRUE(port);
  auto page = get(callback(*port, "/callback?error=access_denied&state=" + query(*url, "state")));
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("Sign-in did not complete"), std::string::npos);
  EXPECT_EQ(page.body.find("access_denied"), std::string::npos);
  EXPECT_EQ(fake.code_exchanges(), 0);
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");
  for (int i = 0; i < 500 && auth->callback_port(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(auth->callback_port()) << "the state was used: the listener closed";
}

TEST_F(SignInFlow, ANewSignInReplacesTheListenerThatWaits) {
  auto auth = make();
  auto first = run(auth->start_sign_in(false));
  ASSERT_TRUE(first);
  auto second = run(auth->start_sign_in(false));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(browse(*second).status, 200);
  EXPECT_EQ(status_text(auth->status()), signed_in_main);
}

TEST_F(SignInFlow, PastedCodesCarryTheirStateAndAreCheckedOnce) {
  auto auth = make();
  auto url = run(auth->start_sign_in(true));
  ASSERT_TRUE(url);
  EXPECT_EQ(query(*url, "redirect_uri"), fake.edge_url() + "/signin/code");
  const auto shown = get(*get(*url).location).body;  // "<state>.<code>"
  const auto state = shown.substr(0, shown.find('.'));

  const std::string bad(bad_code_text);
  struct Case {
    std::string pasted;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", bad},
      {"no-dot-here", bad},
      {state + ".", bad},
      {".code-1-secret", bad},
      {"other-state." + shown.substr(shown.find('.') + 1), bad},
      // The right state with a code the provider does not know uses the state up.
      {state + ".code-forged", bad},
      {shown, bad},
  };
  for (const auto& c : cases) {
    auto out = run(auth->complete_pasted_code(c.pasted));
    EXPECT_EQ(out ? status_text(*out) : out.error().message(), c.outcome) << c.pasted;
  }

  auto again = run(auth->start_sign_in(true));
  ASSERT_TRUE(again);
  const auto fresh = get(*get(*again).location).body;
  auto out = run(auth->complete_pasted_code("  " + fresh + "\n"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(status_text(*out), signed_in_main);
}

TEST_F(SignInFlow, APastedCodeRunsOutAfterNineHundredSecondsOrASignOut) {
  rt::SimClock clock;
  auto auth = make(std::nullopt, SignInOptions{.clock = clock});
  auto code_for = [&] {
    auto url = run(auth->start_sign_in(true));
    EXPECT_TRUE(url);
    return url ? get(*get(*url).location).body : std::string();
  };
  const auto late = code_for();
  clock.advance(900s);
  EXPECT_EQ(run(auth->complete_pasted_code(late)).error().message(), bad_code_text);

  const auto before_sign_out = code_for();
  ASSERT_TRUE(run(auth->sign_out()));
  EXPECT_EQ(run(auth->complete_pasted_code(before_sign_out)).error().message(), bad_code_text);

  const auto in_time = code_for();
  clock.advance(899s);
  auto out = run(auth->complete_pasted_code(in_time));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(status_text(*out), signed_in_main);
  EXPECT_EQ(fake.code_exchanges(), 1) << "the stale codes never reached the provider";
}

TEST_F(SignInFlow, SigningOutDuringTheCodeExchangeKeepsItsResultOut) {
  auto auth = make();
  auto url = run(auth->start_sign_in(true));
  ASSERT_TRUE(url);
  const auto shown = get(*get(*url).location).body;
  // A good grant, held until after the sign-out.
  fake.script_token_reply({.status = 200, .body = testing::held_grant, .hold = true});
  auto completing = rt::spawn(runtime.executor(), auth->complete_pasted_code(shown));
  for (int i = 0; i < 5000 && fake.held() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fake.held(), 1);
  ASSERT_TRUE(run(auth->sign_out()));
  fake.release();
  auto out = run(completing.join());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "signed out while signing in — start sign-in again");
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");
  EXPECT_FALSE(std::filesystem::exists(data / "session.json"));
}

TEST_F(SignInFlow, OrganisationsAreListedCreatedAndSwitched) {
  fake.add_org({"ws_main", "org_main", "Main"});
  fake.add_org({"ws_gone", "org_gone", "Gone"}, /*member=*/false);
  auto auth = signed_in();
  ASSERT_EQ(status_text(auth->status()), signed_in_main);

  auto listed = run(auth->list_orgs());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(json::write(*listed), R"([{"id":"ws_main","organizationId":"org_main","name":"Main"}])");

  auto created = run(auth->create_org("Team"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "Team");
  auto session = auth->current_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->org_id, created->organization_id) << "creating signs into it";
  auto on_disk = load_session(config(), rt::system_clock())->current_session();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->org_id, created->organization_id);

  auto back = run(auth->select_org("org_main"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(status_text(*back), signed_in_main);

  auto refused = run(auth->select_org("org_gone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), switch_refused_text);
  EXPECT_EQ(status_text(auth->status()), signed_in_main) << "a refusal changes nothing";
  auto still = run(auth->list_orgs());
  EXPECT_TRUE(still) << "the session still works after the refusal";

  ASSERT_TRUE(run(auth->sign_out()));
  auto signed_out = run(auth->list_orgs());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "signed out");
  EXPECT_EQ(run(auth->select_org("org_main")).error().message(), "signed out");
}

TEST_F(SignInFlow, AStateWithoutAccountSignInOffersNone) {
  AuthConfig fixed = config();
  fixed.client_id.reset();
  auto auth = std::make_shared<Auth>(fixed, std::nullopt, false, std::nullopt, rt::system_clock());
  auth->bind(runtime.executor(), {.clock = rt::system_clock()});
  for (bool headless : {false, true}) {
    auto url = run(auth->start_sign_in(headless));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), not_available_text);
  }
  EXPECT_EQ(run(auth->complete_pasted_code("a.b")).error().message(), not_available_text);
}

}  // namespace
}  // namespace tessarin::engine::auth
