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
  EXPECT_EQ(text(run(routing.agent_account_call(
                *method, *json::parse(R"({"harness":"codex","accountId":"a1","targetDeviceId":"cloud"})")))),
            R"({"accounts":[],"active":null})");
  auto sent = edge.seen("POST", edge.org_route("/cloud/agent-accounts/ActivateAgentAccount"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"harness":"codex","accountId":"a1"})") << "the routing key stays here";
  EXPECT_EQ(text(run(routing.list_harnesses())), R"([{"kind":"claude-code","name":"Claude Code"}])");

  CloudRouting signed_out(access(api::WorkspaceScope::Local));
  EXPECT_EQ(text(run(signed_out.list_harnesses())), "err: " + std::string(dispatch::cloud_needs_sign_in));
}

// The params are read by the method's record before anything goes to the
// edge: a value that does not read ends the call with "bad params: ...",
// one that reads goes as the record writes it (a listing's unreadable
// params go as none).
TEST_F(CloudRoutingTest, AgentAccountParamsAreReadBeforeTheyAreForwarded) {
  CloudRouting routing(access());
  struct Case {
    std::string method, params, forwarded;  // forwarded: the body sent, or the call's error
  };
  const Case cases[] = {
      {"ListAgentAccounts", R"("x")", "{}"},
      {"ListAgentAccounts", R"({"forceUsage":"yes"})", "{}"},
      {"ListAgentAccounts", R"([true,1])", "{}"},
      {"ListAgentAccounts", R"({"forceUsage":true,"targetDeviceId":"cloud"})", R"({"forceUsage":true})"},
      {"StartAgentLogin", R"({"harness":"claude"})",
       "err: bad params: unknown variant `claude`, expected one of `claude-code`, `codex`, `cursor`, `devin`, "
       "`grok`, `hermes`, `pi`, `opencode`, `antigravity`, `mock`"},
      {"StartAgentLogin", R"({"harness":"claude-code","provider":"x","requesterDeviceId":"d"})",
       R"({"harness":"claude-code"})"},
      {"StartAgentLogin", R"({"harness":{"codex":null}})", R"({"harness":"codex"})"},
      {"ActivateAgentAccount", R"({"harness":"codex"})", "err: bad params: missing field `accountId`"},
      {"ForgetAgentAccount", R"(["codex"])",
       "err: bad params: invalid length 1, expected struct AccountParams with 2 elements"},
      {"CompleteAgentLogin", R"({"loginId":"l1"})", "err: bad params: missing field `code`"},
      {"CompleteAgentLogin", R"(["l1","c-secret"])", R"({"loginId":"l1","code":"c-secret"})"},
      {"PollAgentLogin", R"(["l1"])", R"({"loginId":"l1"})"},
      {"CancelAgentLogin", R"({})", "err: bad params: missing field `loginId`"},
  };
  for (const auto& c : cases) {
    const auto* method = api::find_method(c.method);
    ASSERT_NE(method, nullptr) << c.method;
    const auto route = edge.org_route("/cloud/agent-accounts/" + c.method);
    const auto before = edge.seen("POST", route).size();
    auto answer = text(run(routing.agent_account_call(*method, *json::parse(c.params))));
    auto sent = edge.seen("POST", route);
    if (c.forwarded.starts_with("err: ")) {
      EXPECT_EQ(answer, c.forwarded) << c.method << " " << c.params;
      EXPECT_EQ(sent.size(), before) << c.method << " " << c.params << ": went to the edge";
    } else {
      ASSERT_EQ(sent.size(), before + 1) << c.method << " " << c.params << ": " << answer;
      EXPECT_EQ(sent.back().body, c.forwarded) << c.method << " " << c.params;
    }
  }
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
