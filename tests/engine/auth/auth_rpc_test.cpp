// The sign-in family as the RPC surface answers it: params errors before the
// sign-in runs, the replies' forms, and a state without account sign-in.
#include "engine/auth/auth_rpc.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "sign_in_fixture.hpp"

namespace tessarin::engine::auth {
namespace {

using testing::SignInFixture;

struct SignInRpc : SignInFixture {
  // The unary reply as JSON text, or "err: " and the error's text.
  std::string call(std::shared_ptr<Auth> auth, std::string_view method, std::string_view params) {
    auto value = json::parse(params);
    if (!value) return "unparsed params";
    auto out = run(sign_in_methods(auth)->arm(api::find_method(method)->method)->run(api::params_envelope(std::move(*value))));
    if (!out) return "task failed";
    if (!*out) return "err: " + out->error().text();
    auto* reply = std::get_if<json::Value>(&**out);
    return reply ? json::write(*reply) : "a stream";
  }
};

TEST_F(SignInRpc, ParamsAreReadBeforeTheSignInActs) {
  auto auth = make();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CompleteSignIn {}", call(auth, "CompleteSignIn", "{}")},
      {"SelectOrg null", call(auth, "SelectOrg", "null")},
      {"CreateOrg []", call(auth, "CreateOrg", "[]")},
  };
  EXPECT_EQ(cases[0].second, "err: bad params: missing field `code`");
  EXPECT_EQ(cases[1].second, "err: bad params: invalid type: null, expected struct SelectOrgParams");
  EXPECT_EQ(cases[2].second, "err: bad params: invalid length 0, expected struct CreateOrgParams with 1 element");
  EXPECT_EQ(fake.code_exchanges() + fake.refresh_requests(), 0);
}

TEST_F(SignInRpc, AKeyGivenTwiceTakesItsLastValue) {
  auto auth = make();
  EXPECT_EQ(call(auth, "SelectOrg", R"({"organizationId":"a","organizationId":"b"})"),
            call(auth, "SelectOrg", R"({"organizationId":"b"})"));
  EXPECT_EQ(call(auth, "CreateOrg", R"({"name":1,"name":"Acme"})").rfind("err: bad params", 0), std::string::npos);
  EXPECT_EQ(call(auth, "CreateOrg", R"({"name":"Acme","name":1})"),
            "err: bad params: invalid type: integer `1`, expected a string");
}

TEST_F(SignInRpc, RepliesOfASignInFromStartToSignOut) {
  fake.add_org({"ws_main", "org_main", "Main"});
  auto auth = make();
  EXPECT_EQ(call(auth, "AuthStatus", "null"), "a stream");
  auto started = json::parse(call(auth, "SignInHeadless", "null"));
  ASSERT_TRUE(started && started->find("url"));
  auto shown = get(*get(started->find("url")->as_string()).location).body;
  EXPECT_EQ(call(auth, "CompleteSignIn", json::write(json::Value(std::string("x.y")))),
            "err: bad params: invalid type: string \"x.y\", expected struct CompleteSignInParams");
  EXPECT_EQ(call(auth, "CompleteSignIn", "[" + json::write(json::Value(shown)) + "]"),
            R"({"state":"signedIn","user":{"id":"user_01","email":"ada@example.com","name":"Ada"},"orgId":"org_main"})");
  EXPECT_EQ(call(auth, "ListOrgs", "null"), R"([{"id":"ws_main","organizationId":"org_main","name":"Main"}])");
  EXPECT_EQ(call(auth, "SignOut", "null"), R"({"ok":true})");
  EXPECT_EQ(call(auth, "SignOut", "null"), R"({"ok":true})") << "signing out twice is no error";
  EXPECT_EQ(call(auth, "ListOrgs", "null"), "err: signed out");
}

TEST_F(SignInRpc, AStateThatIsNotBoundOffersOnlyItsStatusAndSignOut) {
  auto unbound = std::make_shared<Auth>(config(), std::nullopt, false, std::nullopt, rt::system_clock());
  for (auto method : {"SignIn", "SignInHeadless", "ListOrgs"})
    EXPECT_EQ(call(unbound, method, "null"), "err: product sign-in is not available in this engine") << method;
  EXPECT_EQ(call(unbound, "SignOut", "null"), R"({"ok":true})");
}

}  // namespace
}  // namespace tessarin::engine::auth
