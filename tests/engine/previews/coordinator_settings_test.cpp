// Which coordinator link an engine keeps for each kind of sign-in.
#include <gtest/gtest.h>

#include "engine/auth/account_sign_in.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/previews/coordinator_settings.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

// Flattens the optional settings so that each sign-in can be checked with plain values; present
// stays false when no link is made.
struct Made {
  bool present = false;
  std::string org;
  bool follows = false;
};

Made made(const std::optional<CoordinatorSettings>& s) {
  if (!s) return {};
  // follows tells whether the settings carry a current_org source. Without one the organisation is
  // the fixed value they were made with.
  return {true, coordinator_org(*s), static_cast<bool>(s->current_org)};
}

TEST(CoordinatorSettingsTest, EachSignInGivesItsLink) {
  test::TempDir dir;
  // Three states are compared: the development configuration as it comes, the same with a client
  // id and a stored session, and with a client id but no session.
  auto fixed = std::make_shared<auth::Auth>(auth::AuthConfig::development("http://127.0.0.1:1", dir.path()),
                                            std::nullopt, false, std::nullopt, rt::system_clock());
  auto account_config = auth::AuthConfig::development("http://127.0.0.1:1", dir.path());
  account_config.client_id = "client_123";
  // org-9 differs from the org-1 passed as the profile's organisation, so the result shows which
  // of the two was used.
  auth::StoredSession session{.refresh_token = "r", .user = {.id = "u1", .email = "u@example.com"}, .org_id = "org-9"};
  auto account = std::make_shared<auth::Auth>(account_config, session, true, std::nullopt, rt::system_clock());
  auto signed_out = std::make_shared<auth::Auth>(account_config, std::nullopt, false, std::nullopt, rt::system_clock());
  auto tokens = [](const std::shared_ptr<auth::Auth>& a) { return std::make_shared<auth::AuthTokenSource>(a); };
  auto sign_in = [](const std::shared_ptr<auth::Auth>& a) { return auth::account_sign_in_of(a); };
  const auto with_token = env::Environment::from({{"TESSARIN_EDGE_TOKEN", "tok-dev"}});
  // Whitespace alone must count as no token, which a plain check for presence would miss.
  const auto blank_token = env::Environment::from({{"TESSARIN_EDGE_TOKEN", "  "}});
  const std::string edge = "https://edge.example";

  // A fixed development token: only with TESSARIN_EDGE_TOKEN and the profile's organisation.
  auto s = made(signed_in_coordinator_settings(with_token, edge, "org-1", tokens(fixed), sign_in(fixed)));
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.org, "org-1");
  EXPECT_FALSE(s.follows);
  // From here each row spoils one of the three inputs that the accepted case had: token,
  // organisation, edge address.
  EXPECT_FALSE(made(signed_in_coordinator_settings(blank_token, edge, "org-1", tokens(fixed), sign_in(fixed))).present);
  EXPECT_FALSE(made(signed_in_coordinator_settings(with_token, edge, "", tokens(fixed), sign_in(fixed))).present);
  EXPECT_FALSE(made(signed_in_coordinator_settings(with_token, "", "org-1", tokens(fixed), sign_in(fixed))).present);

  // Account sign-in: the user's organisation, whatever the profile says.
  s = made(signed_in_coordinator_settings(blank_token, edge, "org-1", tokens(account), sign_in(account)));
  // The link exists although the development token is blank, so account sign-in does not depend on
  // that variable.
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.org, "org-9");
  EXPECT_TRUE(s.follows);
  s = made(signed_in_coordinator_settings(blank_token, edge, "", tokens(signed_out), sign_in(signed_out)));
  // Being signed out still yields a link, unlike the refused development rows above.
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.org, "");  // no connection until someone signs in

  // No sign-in state at all: the development form.
  EXPECT_EQ(made(signed_in_coordinator_settings(with_token, edge, "org-1", nullptr, nullptr)).org, "org-1");
}

}  // namespace
}  // namespace tessarin::engine::previews
