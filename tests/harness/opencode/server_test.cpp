// The server handle against a scripted HTTP server: the probe's order and
// its verdicts, the route-set cache, directory scoping, reply texts, and
// the permission reply's retry engine with its 404 rule, and the abort of a
// stopped turn's subagent sessions.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "harness/opencode/requests.hpp"
#include "harness/opencode/server.hpp"
#include "harness/support/run.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::opencode {
namespace {

using Reply = test::FakeHttpServer::Reply;

const std::string authorization = "Basic b3BlbmNvZGU6c2VjcmV0LXBhc3N3b3Jk";  // opencode:secret-password

template <class F>
void with_server(test::FakeHttpServer& fake, F body) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = std::make_shared<http::Client>(ex, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
    OpenCodeServer server(fake.base(), authorization, client);
    auto running = body(server);
    co_await std::move(running);
    client->shutdown();
  }());
}

std::vector<std::string> targets(const test::FakeHttpServer& fake) {
  std::vector<std::string> out;
  for (const auto& seen : fake.requests()) out.push_back(seen.method + " " + seen.target);
  return out;
}

TEST(OpenCodeServer, TheProbeFindsTheRouteSetAndTheVersion) {
  test::FakeHttpServer fake;
  fake.set("/api/info", Reply{404, {}, "no"});
  fake.set("/api/status", Reply{200, {}, R"({"data":{"version":" v2.1.0-rc.1 "}})"});
  with_server(fake, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    auto probed = co_await probe_server(server, std::nullopt);
    EXPECT_TRUE(probed && *probed == RouteSet::Newer);
    EXPECT_EQ(server.version(), (ServerVersion{std::array<std::uint64_t, 3>{2, 1, 0}, "v2.1.0-rc.1"}));
  });
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"GET /api/info", "GET /api/status"}));
  for (const auto& seen : fake.requests()) EXPECT_EQ(seen.header("Authorization"), authorization);
}

TEST(OpenCodeServer, TheProbeSkipsRepliesWithoutAVersionAndStopsAtARefusal) {
  test::FakeHttpServer skipping;
  skipping.set("/api/info", Reply{200, {}, "<html>"});
  skipping.set("/api/status", Reply{200, {}, R"({"healthy":true})"});
  skipping.set("/api/health", Reply{200, {}, R"({"version":"  "})"});
  skipping.set("/global/health", Reply{200, {}, R"({"healthy":true,"version":"1.19.5"})"});
  with_server(skipping, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    auto probed = co_await probe_server(server, std::nullopt);
    EXPECT_TRUE(probed && *probed == RouteSet::Older);
    // The cache asks once and keeps the answer.
    EXPECT_FALSE(co_await server.api_routes());
    EXPECT_FALSE(co_await server.api_routes());
  });
  EXPECT_EQ(skipping.count("/"), 8u);

  test::FakeHttpServer refusing;
  refusing.set("/api/info", Reply{401, {}, "who"});
  refusing.set("/global/health", Reply{200, {}, R"({"version":"1.19.5"})"});
  with_server(refusing, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    auto probed = co_await probe_server(server, std::nullopt);
    EXPECT_FALSE(probed);
    if (!probed) {
      EXPECT_EQ(probed.error().text(),
                "harness protocol error: opencode authentication rejected at /api/info: 401 Unauthorized");
    }
    // A refused probe leaves the older route set in the cache.
    EXPECT_FALSE(co_await server.api_routes());
  });
  EXPECT_EQ(refusing.count("/global/health"), 0u);

  test::FakeHttpServer older_first;
  older_first.set("/global/health", Reply{200, {}, R"({"version":"1.19.5"})"});
  with_server(older_first, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    auto probed = co_await probe_server(server, false);
    EXPECT_TRUE(probed && *probed == RouteSet::Older);
  });
  EXPECT_EQ(targets(older_first), std::vector<std::string>{"GET /global/health"});
}

TEST(OpenCodeServer, DirectoriesScopeRequestsAndRepliesHaveTheirTexts) {
  test::FakeHttpServer fake;
  const std::string dir = "/home/u/My é";
  fake.set("/session/status?directory=%2Fhome%2Fu%2FMy+%C3%A9", Reply{200, {}, R"({"ses_1":{"type":"busy"}})"});
  fake.set("/session/status", Reply{200, {}, R"({"data":{"ses_1":{"type":"idle"}}})"});
  fake.set("/session", Reply{204, {}, ""});
  fake.set("/fail", Reply{502, {}, std::string(1000, 'b')});
  with_server(fake, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    server.set_api_routes(false);
    auto scoped = co_await session_busy(server, "ses_1", dir, std::chrono::seconds(5));
    EXPECT_TRUE(scoped && *scoped);
    auto unscoped = co_await session_busy(server, "ses_1", std::nullopt, std::chrono::seconds(5));
    EXPECT_TRUE(unscoped && !*unscoped);
    auto empty = co_await server.post_json("/session", json::Object{}, std::nullopt);
    EXPECT_TRUE(empty && empty->is_null());
    auto failed = co_await server.post_json("/fail", json::Value(), std::nullopt);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_NE(failed.error().text().find("opencode POST /fail: 502 Bad Gateway " + std::string(300, 'b') + "… (server-side fault"),
                std::string::npos);
      EXPECT_EQ(failed.error().text().find("secret"), std::string::npos);
    }
    auto missing = co_await server.get("/nowhere", std::nullopt);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().text(), "harness protocol error: opencode GET /nowhere: 404 Not Found not found");
    }
  });
  const auto seen = fake.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-opencode-directory"), "/home/u/My%20%C3%A9");
  EXPECT_FALSE(seen[1].header("x-opencode-directory"));
  EXPECT_EQ(seen[1].target, "/session/status");
  EXPECT_EQ(busy_in_status(json::Object{}, "x"), false);
}

TEST(OpenCodeServer, PermissionRepliesFallBackAndTrustA404OnlyWhenTheRequestIsGone) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Reply>> routes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"primary path", {{"/permission/per_1/reply", Reply{200, {}, "true"}}}, true},
      {"fallback path", {{"/session/ses_1/permissions/per_1", Reply{200, {}, "true"}}}, true},
      {"404 everywhere and no longer pending", {{"/permission", Reply{200, {}, "[]"}}}, true},
      {"404 everywhere but still pending", {{"/permission", Reply{200, {}, R"([{"id":"per_1"}])"}}}, false},
      {"a refusal", {{"/permission/per_1/reply", Reply{400, {}, "bad"}}}, false},
  };
  for (const auto& c : cases) {
    test::FakeHttpServer fake;
    for (const auto& [target, reply] : c.routes) fake.set(target, reply);
    bool blocked = false;
    with_server(fake, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
      server.set_api_routes(false);
      auto outcomes = rt::channel<RequestOutcome>(4);
      PermissionReply reply{server.task_copy(), PermissionAsk{"ses_1", "per_1", "bash", {}}, std::nullopt, true,
                            nullptr, rt::CancellationToken(), outcomes.sender, 3, rt::system_clock()};
      outcomes.sender.reset();
      co_await answer_permission(std::move(reply));
      auto outcome = co_await outcomes.receiver.recv();
      blocked = outcome && outcome->kind == OutcomeKind::Blocked && outcome->generation == 3;
    });
    EXPECT_EQ(!blocked, c.answered) << c.name;
    const auto seen = fake.requests();
    EXPECT_TRUE(!seen.empty() && seen.front().body == R"({"reply":"once"})") << c.name;
  }
}

// The ids the session knew and the children the server lists are aborted
// once each; the newer route set lists none and interrupts instead.
TEST(OpenCodeServer, SubagentSessionsAreAbortedOnceEach) {
  test::FakeHttpServer older;
  older.set("/session/ses_p/children",
            Reply{200, {}, R"([{"id":"ses_a"},{"id":"ses_c"},{"id":7},"ses_x",{"title":"no id"}])"});
  for (const char* id : {"ses_a", "ses_b", "ses_c"}) older.set(std::string("/session/") + id + "/abort", Reply{200, {}, "true"});
  with_server(older, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    server.set_api_routes(false);
    auto aborting = abort_subagents(server.task_copy(), "ses_p", {"ses_b", "ses_a", "ses_b"}, std::nullopt,
                                    rt::system_clock());
    co_await std::move(aborting);
  });
  auto seen = targets(older);
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /session/ses_p/children", "POST /session/ses_a/abort",
                                            "POST /session/ses_b/abort", "POST /session/ses_c/abort"}));

  test::FakeHttpServer newer;
  newer.set("/api/session/ses_a/interrupt", Reply{200, {}, R"({"data":true})"});
  with_server(newer, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    server.set_api_routes(true);
    auto aborting = abort_subagents(server.task_copy(), "ses_p", {"ses_a"}, std::nullopt, rt::system_clock());
    co_await std::move(aborting);
  });
  EXPECT_EQ(targets(newer), (std::vector<std::string>{"POST /api/session/ses_a/interrupt"}));
}

// A server that never answers holds the aborts only until the deadline, on
// the clock the task is given; the task then ends with a warning.
TEST(OpenCodeServer, SubagentAbortsThatNeverAnswerEndAtTheDeadline) {
  auto& capture = test::LogCapture::instance();
  capture.clear();
  test::FakeHttpServer silent;
  silent.set("/api/session/ses_a/interrupt", Reply{200, {}, "true", false, 0});
  harness::testing::JumpingClock clock;
  with_server(silent, [&](OpenCodeServer& server) -> rt::Awaitable<void> {
    server.set_api_routes(true);
    const auto started = clock.now();
    auto aborting = abort_subagents(server.task_copy(), "ses_p", {"ses_a"}, std::nullopt, clock);
    co_await std::move(aborting);
    EXPECT_GE(clock.now() - started, subagent_abort_limit);
  });
  bool warned = false;
  for (const auto& line : capture.lines()) warned = warned || line.find("aborting subagent sessions timed out") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tessarin::harness::opencode
