// The Cloud's side of calls aimed at "cloud": agent-account methods go to
// the Cloud account through the edge, the harness list is the Cloud's, and
// a model listing is answered here only for an agent the vault lets the
// Cloud run.
#include <gtest/gtest.h>

#include "engine/cloud/cloud_fixture.hpp"
#include "engine/cloud/cloud_routing.hpp"
#include "engine/cloud/harness_available.hpp"
#include "engine/dispatch/rpc_service.hpp"

namespace tessarin::engine::cloud {
namespace {

using CloudRoutingTest = testing::CloudFixture;

std::string text(const dispatch::CallResult& r) {
  if (!r) return "err: " + r.error().text();
  const auto* v = std::get_if<json::Value>(&*r);
  return v ? json::write(*v) : "a stream";
}

TEST_F(CloudRoutingTest, AgentAccountsAndHarnessesComeFromTheCloudAccount) {
  CloudRouting routing(access());
  const auto* method = api::find_method("ActivateAgentAccount");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(text(run(routing.agent_account_call(*method, *json::parse(R"({"harness":"codex","slotId":"s1"})")))),
            R"({"accounts":[],"active":null})");
  auto sent = edge.seen("POST", edge.org_route("/cloud/agent-accounts/ActivateAgentAccount"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"harness":"codex","slotId":"s1"})");
  EXPECT_EQ(text(run(routing.list_harnesses())), R"([{"kind":"claude-code","name":"Claude Code"}])");

  CloudRouting signed_out(access(api::WorkspaceScope::Local));
  EXPECT_EQ(text(run(signed_out.list_harnesses())), "err: " + std::string(dispatch::cloud_needs_sign_in));
}

TEST_F(CloudRoutingTest, ModelsOnlyForTheAgentsTheVaultLetsTheCloudRun) {
  CloudRouting routing(access());
  auto refusal = [&](std::string_view params) {
    auto why = run(routing.models_refusal(*json::parse(params)));
    return why.value_or("answered here");
  };
  // The fake vault holds a connected Claude sign-in only.
  EXPECT_EQ(refusal(R"({"harness":"claude-code"})"), "answered here");
  EXPECT_EQ(refusal(R"({"harness":"codex"})"), cloud_agents_only);
  EXPECT_EQ(refusal(R"({"harness":"grok"})"), cloud_agents_only);
  edge.fail_next("GET /vault", 502, R"({"error":"vault offline"})");
  EXPECT_EQ(refusal(R"({"harness":"claude-code"})"), "vault offline");
}

}  // namespace
}  // namespace tessarin::engine::cloud
