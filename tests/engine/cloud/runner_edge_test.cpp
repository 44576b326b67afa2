// A runner's own calls to the edge: its token, proven with the Ed25519 key
// the fake edge checks, cached between calls; the session it serves; and the
// engine's sign-in state handing that token to the engine's other clients.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "engine/auth/auth.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/cloud/cloud_fixture.hpp"
#include "engine/lifetime/runner/runner_edge.hpp"

namespace tessarin::engine::cloud {
namespace {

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

}  // namespace
}  // namespace tessarin::engine::cloud
