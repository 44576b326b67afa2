#include <gtest/gtest.h>

#include "engine/auth/token_source.hpp"
#include "sign_in_fixture.hpp"

namespace tessarin::engine::auth {
namespace {

using testing::SignInFixture;
using testing::status_text;
using testing::token_text;

struct AuthStates : SignInFixture {};

StoredSession session_of(std::string refresh, std::optional<std::string> org) {
  return StoredSession{std::move(refresh), AuthUser{"user_01", "ada@example.com", std::nullopt}, std::move(org)};
}

TEST_F(AuthStates, ThreeStatesAndTheTokenSourceOfEach) {
  // A refresh token that the fake knows, from an earlier sign-in.
  auto first = signed_in();
  const auto known = fake.current_refresh_token();
  ASSERT_FALSE(known.empty());
  const int refreshes_before = fake.refresh_requests();

  struct Case {
    std::string name;
    std::shared_ptr<Auth> auth;
    std::string status;
    std::string token;  // what AuthTokenSource::token gives
  };
  AuthConfig fixed = config();
  fixed.client_id.reset();
  fixed.edge_token = "tok-fixed";
  std::vector<Case> cases;
  cases.push_back({"signed out", make(), R"({"state":"signedOut"})", "error: signed out"});
  cases.push_back({"no organisation", make(session_of("rt-unknown", std::nullopt)),
                   R"({"state":"needsOrganization","user":{"id":"user_01","email":"ada@example.com","name":null}})",
                   "error: signed out"});
  cases.push_back({"fixed token",
                   std::make_shared<Auth>(fixed, session_of(known, "org_main"), true, std::nullopt, rt::system_clock()),
                   R"({"state":"signedOut"})", "tok-fixed"});
  cases.push_back({"session", make(session_of(known, "org_main")),
                   R"({"state":"signedIn","user":{"id":"user_01","email":"ada@example.com","name":null},"orgId":"org_main"})",
                   "at-"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(c.auth->status()), c.status);
    AuthTokenSource source(c.auth);
    auto token = run(source.token());
    ASSERT_TRUE(token);
    if (c.token == "at-") EXPECT_TRUE(token->has_value() && (*token)->starts_with("at-")) << token_text(*token);
    else EXPECT_EQ(token_text(*token), c.token);
  }
  // Only the stored session asked the provider: the no-organisation state
  // answered "signed out" without a request.
  EXPECT_EQ(fake.refresh_requests(), refreshes_before + 1);

  RunnerIdentity runner;
  auto bound = std::make_shared<Auth>(AuthConfig::development("http://edge", data), std::nullopt, false, runner,
                                      rt::system_clock());
  EXPECT_EQ(token_text(*run(AuthTokenSource(bound).token())),
            "error: access token temporarily unavailable: runner token unavailable");
}

TEST_F(AuthStates, ChangeWatchFollowsSignInRefreshAndSignOut) {
  fake.add_org({"ws_main", "org_main", "Main"});
  auto auth = make();
  auto changes = auth->subscribe();
  auto credentials = auth->subscribe_credentials();
  auto url = run(auth->start_sign_in(true));
  ASSERT_TRUE(url);
  auto pasted = get(*get(*url).location).body;
  ASSERT_TRUE(run(auth->complete_pasted_code(pasted)));
  ASSERT_TRUE(changes.has_changed());
  EXPECT_TRUE(changes.get().signed_in);
  EXPECT_TRUE(credentials.has_changed());
  (void)credentials.get();

  // A refresh is announced too: the credentials' watchers take the new token.
  ASSERT_TRUE(run(auth->select_org("org_main")));
  EXPECT_TRUE(credentials.has_changed());
  (void)changes.get();

  ASSERT_TRUE(run(auth->sign_out()));
  ASSERT_TRUE(changes.has_changed());
  EXPECT_FALSE(changes.get().signed_in);
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");
  EXPECT_EQ(token_text(token(*auth)), "error: signed out");
}

}  // namespace
}  // namespace tessarin::engine::auth
