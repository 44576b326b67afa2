// The Cloud account under account sign-in, as the service graph builds it
// from what the sign-in provides: the organisation is the signed-in
// session's (never the local profile's), the bearer is the sign-in's own
// access token, and signing out (or a session without an organisation)
// leaves no Cloud client.
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "engine/auth/account_sign_in.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/cloud/cloud_service.hpp"
#include "support/fake_edge.hpp"
#include "support/fake_sign_in.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::cloud {
namespace {

// The grant the provider answers the refresh with.
const std::string grant = R"({"access_token":"at-cloud-secret","refresh_token":"rt-next-secret","expires_in":300,)"
                          R"("user":{"id":"user_01","email":"ada@example.com"},"organization_id":"org_main"})";

struct SignedInAccount : ::testing::Test {
  test::TempDir dir;
  test::FakeSignInService provider;
  test::FakeEdge edge{"org_main", "at-cloud-secret"};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(
      runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  graph::Handles handles;

  ~SignedInAccount() override { http->shutdown(); }

  std::shared_ptr<auth::Auth> signed_in(std::optional<std::string> org) {
    auth::AuthConfig config{edge.base(), dir.path(), provider.api_base(), "tok-anon", provider.client_id,
                            std::uint16_t{0}};
    auth::StoredSession stored{"rt-stored-secret", auth::AuthUser{"user_01", "ada@example.com", std::nullopt},
                               std::move(org)};
    auto state = std::make_shared<auth::Auth>(config, stored, true, std::nullopt, rt::system_clock());
    state->bind(runtime.executor(), {.clock = rt::system_clock()});
    return state;
  }
  // The Cloud access of a synced engine whose local profile names another
  // organisation, opened as the assembly opens it.
  std::shared_ptr<const CloudAccess> open(const std::shared_ptr<auth::Auth>& state) {
    handles.put<dispatch::AccountSignIn>(auth::account_sign_in_of(state));
    handles.put<rpc::device_room::AccessTokenSource>(std::make_shared<auth::AuthTokenSource>(state));
    graph::OpenFacts facts{.org_id = "org_profile",
                           .workspace_scope = api::WorkspaceScope::Synced,
                           .env = env::Environment::from({}),
                           .clock = rt::system_clock()};
    const auto decl = cloud_account_service();
    graph::ServiceScope scope(decl, graph::ServiceScope::Step::Open, handles, facts);
    EXPECT_TRUE(decl.open(scope));
    return std::make_shared<const CloudAccess>(CloudAccessOptions{.scope = api::WorkspaceScope::Synced,
                                                                  .edge_url = edge.base(),
                                                                  .account = handles.get<CloudAccount>(),
                                                                  .http = http});
  }
  template <class T>
  T run(rt::Awaitable<T> work) {
    std::optional<T> out;
    auto done = rt::block_on(runtime, [&]() -> rt::Awaitable<void> { out.emplace(co_await std::move(work)); }());
    EXPECT_TRUE(done);
    return std::move(*out);
  }
};

TEST_F(SignedInAccount, TheSessionsOrganisationAndTheSignInsOwnTokenReachTheEdge) {
  provider.script_token_reply({.status = 200, .body = grant});
  auto state = signed_in("org_main");
  auto access = open(state);
  EXPECT_EQ(access->org_id(), std::optional<std::string>("org_main")) << "not the local profile's organisation";
  auto client = access->client();
  ASSERT_TRUE(client);
  auto status = run(client->status());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(provider.refresh_requests(), 1) << "the token came from the sign-in's refresh";
  ASSERT_EQ(edge.count("/v1/orgs/org_main/cloud"), 1u);
  EXPECT_EQ(edge.count("/v1/orgs/org_profile"), 0u);

  // Signed out: no client, and nothing goes to the edge.
  ASSERT_TRUE(run(state->sign_out()));
  EXPECT_FALSE(access->client());
}

TEST_F(SignedInAccount, ASessionWithoutAnOrganisationHasNoCloud) {
  auto access = open(signed_in(std::nullopt));
  EXPECT_FALSE(access->org_id());
  EXPECT_FALSE(access->client());
  EXPECT_EQ(provider.refresh_requests(), 0);
}

}  // namespace
}  // namespace tessarin::engine::cloud
