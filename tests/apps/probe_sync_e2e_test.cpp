// `ProbeSync` through the engine program, as the window sends it over its
// WebSocket: with "retry": true a synced engine whose token refresh keeps
// failing tries again at once instead of at the end of its back-off, and
// every probe asks the sync service's "/health"; a health probe that
// succeeds says the service is reachable, which ends the back-off too.
#include <thread>

#include <gtest/gtest.h>

#include "engine_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_sign_in.hpp"
#include "support/git_repo.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProbeSyncE2e, RetryCutsTheRefreshBackOffShortAndEveryProbeAsksForHealth) {
  test::FakeSignInService fake;
  fake.add_org({"ws_main", "org_main", "Main"});
  // Every refresh fails (not refused): the engine backs off 1, 2, 4, 8 s.
  for (int i = 0; i < 12; ++i) fake.script_token_reply({});

  testing::RunningEngine e;
  e.env["TESSARIN_WORKOS_API_BASE"] = fake.api_base();
  e.env["TESSARIN_EDGE_URL"] = fake.edge_url();
  e.env["TESSARIN_WORKOS_CLIENT_ID"] = fake.client_id;
  e.env["TESSARIN_CALLBACK_PORT"] = "0";
  // A stored session: a synced engine, whose refresh starts at once.
  test::write_file(e.home.data / "session.json",
                   R"({"refreshToken":"rt-stored","user":{"id":"user_01","email":"ada@example.com"},"orgId":"org_main"})");
  e.start();
  ASSERT_NE(e.call("EngineInfo", "null").find(R"("workspaceScope":"synced")"), std::string::npos);

  // Four failures: the next refresh is 8 s away.
  ASSERT_TRUE(test::eventually([&] { return fake.refresh_requests() >= 4; }, 60s));
  const auto fourth = Clock::now();
  ASSERT_EQ(fake.refresh_requests(), 4);

  // No retry asked ("retry" missing, a text, false, params no object) while
  // the service's health fails: the back-off holds; each probe still asks
  // for health.
  fake.set_health_status(503);
  const std::string no_retry[] = {"null", R"({})", R"({"retry":"yes"})", R"({"retry":false})", R"([true])"};
  for (const auto& params : no_retry) EXPECT_EQ(e.call("ProbeSync", params), "{}") << params;
  EXPECT_TRUE(test::eventually([&] { return fake.server().count("/edge/health") >= std::size(no_retry); }, 30s))
      << fake.server().count("/edge/health") << " health probes";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.refresh_requests(), 4) << "a probe without retry refreshed";

  EXPECT_EQ(e.call("ProbeSync", R"({"retry":true})"), "{}");
  ASSERT_TRUE(test::eventually([&] { return fake.refresh_requests() >= 5; }, 30s));
  EXPECT_LT(Clock::now() - fourth, 6s) << "the refresh waited for its back-off";
  EXPECT_TRUE(test::eventually([&] { return fake.server().count("/edge/health") >= std::size(no_retry) + 1; }, 30s));

  // The retry started the count again: three more failures put the next
  // refresh 8 s away. Without retry, but with the service answering its
  // health probe, the reachable signal ends that back-off at once.
  ASSERT_TRUE(test::eventually([&] { return fake.refresh_requests() >= 8; }, 60s));
  const auto eighth = Clock::now();
  ASSERT_EQ(fake.refresh_requests(), 8);
  fake.set_health_status(204);
  EXPECT_EQ(e.call("ProbeSync", "null"), "{}");
  ASSERT_TRUE(test::eventually([&] { return fake.refresh_requests() >= 9; }, 30s));
  EXPECT_LT(Clock::now() - eighth, 6s) << "a reachable service left the refresh to its back-off";

  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
