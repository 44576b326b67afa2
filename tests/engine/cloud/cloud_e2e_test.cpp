// The Cloud through the real engine program and a real WebSocket client:
// signed in at the fake edge every Cloud method answers its form, a Cloud
// createChat starts a Cloud session and deleteChat deletes its machine;
// signed out everything is refused with the sign-in text; and an engine
// with a runner identity proves it to the edge, clones its session's
// repository onto the session branch and beats its heartbeat.
#include <openssl/evp.h>

#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "support/fake_edge.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::cloud {
namespace {

using apps::testing::RunningEngine;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void sign_in(RunningEngine& e, const test::FakeEdge& edge) {
  e.env["TESSARIN_EDGE_URL"] = edge.base();
  e.env["TESSARIN_EDGE_TOKEN"] = edge.token();
  e.env["TESSARIN_ORG_ID"] = edge.org();
}

TEST(CloudE2e, SignedInTheCloudMethodsAnswerAndCloudChatsStartAndEnd) {
  test::FakeEdge edge;
  edge.set_sessions(1);
  RunningEngine e;
  sign_in(e, edge);
  e.start();

  struct Case {
    std::string_view method, params, starts;
  };
  const Case cases[] = {
      {"CloudStatus", "null", R"({"state":"ready","deviceId":"cloud-machine1",)"},
      {"CloudEnable", "null", R"({"state":"ready",)"},
      {"CloudDelete", "null", R"({"state":"deleting",)"},
      {"CloudSessions", "null", R"({"sessions":[{"chatId":"chat-0",)"},
      {"CloudSessionSleep", R"({"chatId":"chat-0"})", R"({"chatId":"chat-0","deviceId":"cloud-m0",)"},
      {"CloudSessionWake", R"({"chatId":"chat-0"})", R"({"chatId":"chat-0",)"},
      {"CloudSessionDelete", R"({"chatId":"chat-0"})", R"({"chatId":"chat-0",)"},
      {"CloudUsage", R"({"from":"2026-12-01"})", R"({"from":"2026-12-01","to":"2026-12-20","days":[)"},
      {"BillingStatus", "null", R"({"available":true,"credits":{"monthly":10.0,)"},
      {"BillingCheckout", R"({"kind":"credits","packs":1})", R"({"url":"https://pay.example/checkout/1"})"},
      {"BillingPortal", "null", R"({"url":"https://pay.example/portal"})"},
      {"VaultStatus", "null", R"({"connections":[{"provider":"claude",)"},
      {"VaultPutApiKey", R"({"provider":"openai-key","key":"sk-e2e-secret"})", R"({"connections":[)"},
      {"VaultAuthorize", R"({"provider":"claude","authorizedDevices":["d1"]})", R"({"connections":[)"},
      {"VaultDisconnect", R"({"provider":"claude"})", R"({"connections":[)"},
      {"VaultRevokeDevice", R"({"deviceId":"d1"})", R"({"connections":[)"},
      {"GithubConnectStart", "null", R"({"flowId":"flow-1","userCode":"ABCD-1234",)"},
      {"GithubConnectPoll", R"({"flowId":"flow-1"})", R"({"state":"connected","account":"octocat"})"},
      {"ListGithubRepos", "{}", R"({"repos":[{"fullName":"acme/widgets",)"},
      {"ListCloudBranches", R"({"repo":"acme/widgets"})", R"([{"name":"main","current":true},)"},
  };
  for (const auto& c : cases) {
    auto answer = e.call(c.method, std::string(c.params));
    EXPECT_TRUE(answer.starts_with(c.starts)) << c.method << ": " << answer;
  }

  // A Cloud chat in a project with a GitHub repository.
  ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"sp1","deviceId":"cloud-project","path":"/work/widgets",)"
                                 R"("name":"widgets","githubRepo":"acme/widgets"})"),
            R"({"ok":true})");
  EXPECT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"cc1","spaceId":"sp1","cloud":true})"),
            R"({"ok":true,"deviceId":"cloud-machine1","cwd":"/work/widgets"})");
  EXPECT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"cc2","cloud":true})"),
            R"(err: "Cloud sessions run in a project.")");
  EXPECT_EQ(edge.seen("POST", edge.org_route("/cloud/sessions")).size(), 1u);

  EXPECT_EQ(e.call("Mutate", R"({"op":"deleteChat","chatId":"cc1"})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return edge.seen("DELETE", edge.org_route("/cloud/machines/cc1")).size() == 1; }));

  // The key reached the edge and nothing else.
  e.stop();
  EXPECT_EQ(e.engine->out().find("sk-e2e-secret"), std::string::npos);
  EXPECT_EQ(e.engine->err().find("sk-e2e-secret"), std::string::npos);
}

TEST(CloudE2e, SignedOutEveryCloudCallIsRefused) {
  RunningEngine e;
  e.start();
  const std::string refusal = "err: \"" + std::string(dispatch::cloud_needs_sign_in) + "\"";
  for (std::string_view method : {"CloudStatus", "CloudSessions", "BillingStatus", "VaultStatus", "GithubConnectStart",
                                  "ListGithubRepos"})
    EXPECT_EQ(e.call(method, "null"), refusal) << method;
  EXPECT_EQ(e.call("ListCloudBranches", R"({"repo":"a/b"})"), refusal);
  EXPECT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c","spaceId":"s","cloud":true})"), refusal);
  e.stop();
}

std::string raw_key(EVP_PKEY* key, bool pub) {
  unsigned char out[32];
  std::size_t len = sizeof out;
  if (pub) EVP_PKEY_get_raw_public_key(key, out, &len);
  else EVP_PKEY_get_raw_private_key(key, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(CloudE2e, ARunnerProvesItselfClonesItsSessionAndBeatsItsHeartbeat) {
  test::FakeEdge edge;
  test::GitRepo source;
  source.commit("app.txt", "v1\n", "first");
  test::TempDir repos;
  const auto bare = repos.path() / "widgets.git";
  test::git_ok(repos.path(), {"clone", "-q", "--bare", source.root().string(), bare.string()});

  EVP_PKEY* generated = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &generated);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generated, &EVP_PKEY_free);
  const std::string seed = raw_key(key.get(), false), pub = raw_key(key.get(), true);
  // PKCS#8 version 2 with the public key, as the machine is provisioned.
  std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der += seed + std::string("\x81\x21\x00", 3) + pub;

  RunningEngine e;
  const auto work = e.home.home / "work" / "widgets";
  edge.set_runner("cloud-runner1", pub,
                  R"({"id":"5e55a0b1-cafe-4bad-beef-000000000001","repoUrl":")" + bare.string() + R"(","path":")" +
                      work.string() + R"("})");
  std::filesystem::create_directories(e.home.data);
  test::write_file(e.home.data / "runner.json", R"({"orgId":"org-1","userId":"u1","deviceId":"cloud-runner1","edgeUrl":")" +
                                                    edge.base() + R"(/"})");
  test::write_file(e.home.data / "runner-key", der);
  e.env["TESSARIN_DEVICE_PLATFORM"] = "cloud";
  e.start();

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work / "app.txt"); })) << e.engine->out();
  EXPECT_TRUE(eventually([&] {
    return test::git_ok(work, {"rev-parse", "--abbrev-ref", "HEAD"}) == "tessarin/cloud-5e55a0b1cafe";
  }));
  EXPECT_TRUE(eventually([&] { return edge.heartbeats() >= 1; }));
  auto beat = edge.seen("POST", "/runner/heartbeat");
  ASSERT_FALSE(beat.empty());
  EXPECT_EQ(beat[0].body, R"({"activeRuns":0,"clients":0})");
  EXPECT_EQ(beat[0].header("Authorization"), "Bearer tok-runner");
  EXPECT_EQ(edge.refused_tokens(), 0u);
  // The vault's GitHub grant became git's credential store.
  EXPECT_TRUE(std::filesystem::exists(e.home.home / ".git-credentials"));
  e.stop();
  EXPECT_EQ(e.engine->out().find("ghs_granted"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::cloud
