// A runner's own calls to the edge: its token, proven with the Ed25519 key
// the fake edge checks, cached between calls; the session it serves; and the
// engine's sign-in state handing that token to the engine's other clients.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "engine/auth/auth.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/cloud/cloud_fixture.hpp"
#include "engine/lifetime/runner/runner_edge.hpp"
#include "engine/lifetime/runner/runner_tasks.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::cloud {
namespace {

// The Cloud runner's own calls live beside its identity, in the lifetime.
using namespace runner;

struct Keys {
  std::array<std::byte, 32> seed{};
  std::string public_key;
};

Keys generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &raw);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  Keys keys;
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(keys.seed.data()), &len);
  keys.public_key.resize(32);
  len = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(keys.public_key.data()), &len);
  return keys;
}

using RunnerEdgeTest = testing::CloudFixture;

TEST_F(RunnerEdgeTest, TheKeyProvesTheRunnerAndTheTokenIsKept) {
  auto keys = generate();
  edge.set_runner("cloud-r1", keys.public_key, R"({"id":"s-1","repoUrl":"https://github.com/a/b","path":"/w/b"})");
  RunnerEdge runner(RunnerKey{.org_id = "org-1", .device_id = "cloud-r1", .edge_url = edge.base() + "/", .seed = keys.seed},
                    http, rt::system_clock());
  auto session = run(runner.session());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->id, "s-1");
  EXPECT_EQ(session->path, "/w/b");
  auto grant = run(runner.grant());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->github->token, "ghs_granted");
  EXPECT_TRUE(run(runner.heartbeat(2, 1)));
  EXPECT_EQ(edge.seen("POST", "/v1/runner/token").size(), 1u);
  EXPECT_EQ(edge.seen("POST", "/runner/heartbeat")[0].body, R"({"activeRuns":2,"clients":1})");

  // Another key is refused, and so is every call that needs the token.
  RunnerEdge impostor(RunnerKey{.org_id = "org-1", .device_id = "cloud-r1", .edge_url = edge.base(), .seed = generate().seed},
                      http, rt::system_clock());
  auto refused = run(impostor.session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tessarin Cloud answered HTTP 401");
  EXPECT_EQ(edge.refused_tokens(), 1u);
}

TEST_F(RunnerEdgeTest, TheRunnersSignInStateHandsOutTheEdgesToken) {
  auto keys = generate();
  edge.set_runner("cloud-r2", keys.public_key, R"({"id":"s"})");
  RunnerIdentity identity{.config = {.org_id = "org-1", .user_id = "u", .device_id = "cloud-r2", .edge_url = edge.base()},
                          .key = {.seed = keys.seed, .public_key = {}}};
  auto auth = auth::for_runner(identity, dir.path(), rt::system_clock());
  auth::AuthTokenSource source(auth);
  auto before = run(source.token());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "access token temporarily unavailable: runner token unavailable");
  auth->bind(runtime.executor(), {.clock = rt::system_clock()});
  auto token = run(source.token());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "tok-runner");
}

// The heartbeat reads the runner's activity counter at each beat: calls that
// did work since the last beat make the runner active, a beat without any
// makes it idle again; each change is logged once.
TEST_F(RunnerEdgeTest, TheHeartbeatTellsActivityFromIdlenessByTheCountedCalls) {
  auto& log = test::LogCapture::instance();
  log.clear();
  auto keys = generate();
  edge.set_runner("cloud-r3", keys.public_key, R"({"id":"s"})");
  auto runner = std::make_shared<RunnerEdge>(
      RunnerKey{.org_id = "org-1", .device_id = "cloud-r3", .edge_url = edge.base(), .seed = keys.seed}, http,
      rt::system_clock());
  rt::SimClock clock;
  std::atomic<std::uint64_t> calls{5};
  auto task = rt::spawn(runtime.executor(),
                        runner_heartbeat_task(
                            runner, [] { return 1u; }, [] { return 0u; }, [&calls] { return calls.load(); },
                            std::chrono::seconds(60), clock));
  auto beats_reach = [&](std::size_t n) {
    return test::eventually([&] { return edge.heartbeats() >= n && clock.pending_timers() == 1; });
  };
  ASSERT_TRUE(beats_reach(1));
  clock.advance(std::chrono::seconds(60));  // nothing came: still idle
  ASSERT_TRUE(beats_reach(2));
  calls += 3;
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(beats_reach(3));
  calls += 1;
  clock.advance(std::chrono::seconds(60));  // still active: no second line
  ASSERT_TRUE(beats_reach(4));
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(beats_reach(5));
  task.abort();
  (void)run(task.join());
  EXPECT_EQ(log.lines_with("runner: active").size(), 1u);
  ASSERT_EQ(log.lines_with("runner: idle").size(), 1u);
  EXPECT_NE(log.lines_with("runner: active")[0].find("calls=3"), std::string::npos) << log.lines_with("runner:")[0];
  EXPECT_EQ(edge.seen("POST", "/runner/heartbeat")[0].body, R"({"activeRuns":1,"clients":0})");
}

}  // namespace
}  // namespace tessarin::engine::cloud
