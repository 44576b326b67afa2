// An agent session's credential at the doors: the local door lets through
// only what the method's (and Mutate's op's) agent column allows, and the
// dispatcher then writes the call's origin and computer-use caller from
// the credential whatever the params said; a revoked credential opens
// nothing; the other devices' doors hold a call an agent started there to
// the same columns.
#include "engine/dispatch/agent_door.hpp"

#include "engine/dispatch/hooks.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using testing::parse;
using testing::text_of;

constexpr std::string_view refused_text = " is not available to agents: only the Tessarin window can do that";

struct AgentDoors : engine::testing::SimulatedRuntime {
  std::shared_ptr<testing::FakeRegistry> registry = std::make_shared<testing::FakeRegistry>();
  std::shared_ptr<AgentCredentials> credentials = AgentCredentials::create();
  std::shared_ptr<RpcService> service;

  AgentDoors() {
    registry->chats = {{"c-mine", {"dev-A"}}, {"c-far", {"dev-B"}}};
    registry->device_rows = {{"dev-A", "Laptop", {}}, {"dev-B", "Desktop", {}}};
    MethodTableBuilder table;
    for (auto m : {api::Method::LocalDevice, api::Method::Mutate, api::Method::QueueMessage, api::Method::QueueCommand,
                   api::Method::ComputerUseDesktop, api::Method::ComputerUseScreenshot,
                   api::Method::SetComputerUseEnabled, api::Method::ForgetAgentAccount})
      EXPECT_TRUE(table.add(m, testing::echo_arm(std::string(api::method_name(m)))));
    service = RpcService::create(
        {.device_id = "dev-A", .methods = std::move(table).freeze(), .registry = registry, .clock = clock});
  }

  std::string call(const std::shared_ptr<rpc::RpcHandler>& h, std::string method, std::string params = "null") {
    auto task = start([h, method, p = parse(params)]() -> rt::Awaitable<CallResult> {
      co_return co_await h->handle_request(method, p);
    });
    return text_of(*finish(task));
  }
};

TEST_F(AgentDoors, AnAgentsCallsAreItsChatsAndOnlyWhatItsColumnAllows) {
  auto grant = credentials->mint({"chat-a", doc::SandboxMode::ReadOnly});
  ASSERT_TRUE(grant);
  auto admit = local_admission(std::make_shared<const std::string>(std::string(64, 'w')), service, credentials);
  auto door = admit("Bearer " + grant->token());
  ASSERT_TRUE(door);
  EXPECT_NE(door, service);
  EXPECT_EQ(admit("Bearer " + std::string(64, 'w')), service);
  EXPECT_EQ(admit("Bearer " + std::string(64, 'x')), nullptr);
  EXPECT_EQ(admit(std::nullopt), nullptr);

  struct Case {
    std::string method, params, expected;
  };
  for (const auto& c : std::vector<Case>{
           // Whatever chat or device the call names, it is the credential's
           // chat on this device (so the mesh gate sees work on this device).
           {"QueueMessage", R"({"chatId":"c-mine","agentOrigin":{"chatId":"chat-b","deviceId":"dev-B"}})",
            R"({"ranHere":"QueueMessage","params":{"chatId":"c-mine","agentOrigin":{"deviceId":"dev-A","chatId":"chat-a"}}})"},
           {"Mutate", R"({"op":"createChat","chatId":"c-new","deviceId":"dev-A"})",
            R"({"ranHere":"Mutate","params":{"op":"createChat","chatId":"c-new","deviceId":"dev-A","agentOrigin":{"deviceId":"dev-A","chatId":"chat-a"}}})"},
           {"QueueCommand", R"({"chatId":"c-mine","command":{"kind":"interrupt"},"agentOrigin":"chat-b"})",
            R"({"ranHere":"QueueCommand","params":{"chatId":"c-mine","command":{"kind":"interrupt"},"agentOrigin":{"deviceId":"dev-A","chatId":"chat-a"}}})"},
           // The computer-use caller is the credential's chat.
           {"ComputerUseDesktop", R"({"caller":"chat-b","request":{"command":"status"}})",
            R"({"ranHere":"ComputerUseDesktop","params":{"caller":"chat-a","request":{"command":"status"},"agentOrigin":{"deviceId":"dev-A","chatId":"chat-a"}}})"},
           {"ComputerUseScreenshot", "null",
            R"({"ranHere":"ComputerUseScreenshot","params":{"agentOrigin":{"deviceId":"dev-A","chatId":"chat-a"},"caller":"chat-a"}})"},
           {"LocalDevice", "null", R"({"ranHere":"LocalDevice","params":null})"},
           // The window's alone.
           {"SetComputerUseEnabled", R"({"enabled":true})", "err: SetComputerUseEnabled" + std::string(refused_text)},
           {"ForgetAgentAccount", R"({"harness":"codex"})", "err: ForgetAgentAccount" + std::string(refused_text)},
           {"StopEngine", "null", "err: StopEngine" + std::string(refused_text)},
           {"Mutate", R"({"op":"setMesh","enabled":true})", "err: Mutate setMesh" + std::string(refused_text)},
           {"Mutate", R"({"op":"setChatConfig","chatId":"chat-a"})", "err: Mutate setChatConfig" + std::string(refused_text)},
           {"Mutate", R"({"op":"noSuchOp"})", "err: Mutate: an agent's call names its op"},
           {"Mutate", R"(["setMesh",true])", "err: Mutate: an agent's call takes its params as an object"},
           {"QueueMessage", R"(["c-mine","hi"])", "err: QueueMessage: an agent's call takes its params as an object"},
           {"NoSuchMethod", "null", "err: unknown method: NoSuchMethod"},
       })
    EXPECT_EQ(call(door, c.method, c.params), c.expected) << c.method << " " << c.params;

  // The window's token: the params as they came.
  EXPECT_EQ(call(service, "QueueMessage", R"({"chatId":"c-mine","agentOrigin":{"chatId":"chat-b"}})"),
            R"({"ranHere":"QueueMessage","params":{"chatId":"c-mine","agentOrigin":{"chatId":"chat-b","deviceId":"dev-A"}}})");
  EXPECT_EQ(call(service, "SetComputerUseEnabled", R"({"enabled":true})"),
            R"({"ranHere":"SetComputerUseEnabled","params":{"enabled":true}})");

  // A sandbox change follows; the end of the session closes the door, on
  // the connection it opened and for any new one.
  grant->set_sandbox(doc::SandboxMode::WorkspaceWrite);
  EXPECT_EQ(credentials->caller(grant->key()), (AgentCaller{"chat-a", doc::SandboxMode::WorkspaceWrite}));
  const auto token = grant->token();
  grant->revoke();
  EXPECT_EQ(call(door, "LocalDevice"), "err: this agent session has ended: its credential no longer works");
  EXPECT_EQ(admit("Bearer " + token), nullptr);
  EXPECT_EQ(credentials->size(), 0u);
}

TEST_F(AgentDoors, ADroppedGrantIsRevokedAndEveryCredentialIsItsOwn) {
  auto first = credentials->mint({"chat-a", doc::SandboxMode::ReadOnly});
  auto second = credentials->mint({"chat-b", doc::SandboxMode::DangerFullAccess});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token(), second->token());
  EXPECT_EQ(first->token().size(), 64u);
  EXPECT_EQ(credentials->caller(*credentials->find(second->token()))->chat_id, "chat-b");
  const auto token = first->token();
  { auto moved = std::move(*first); }
  EXPECT_FALSE(credentials->find(token));
  EXPECT_TRUE(credentials->find(second->token()));
}

TEST_F(AgentDoors, OtherDevicesDoorsHoldAnAgentsCallToTheSameColumns) {
  auto door = remote_door_chain(service);
  EXPECT_EQ(call(door, "ForgetAgentAccount", R"({"agentOrigin":{"deviceId":"dev-B","chatId":"c-far"}})"),
            "err: ForgetAgentAccount" + std::string(refused_text));
  EXPECT_EQ(call(door, "Mutate", R"({"op":"setMesh","enabled":true,"agentOrigin":{"deviceId":"dev-B"}})"),
            "err: Mutate setMesh" + std::string(refused_text));
  // An agent's allowed call, and the user's own calls, pass as before.
  EXPECT_EQ(call(door, "QueueMessage", R"({"chatId":"c-mine","agentOrigin":{"deviceId":"dev-A","chatId":"c-far"}})"),
            R"({"ranHere":"QueueMessage","params":{"chatId":"c-mine","agentOrigin":{"deviceId":"dev-A","chatId":"c-far"}}})");
  EXPECT_EQ(call(door, "ForgetAgentAccount", R"({"harness":"codex"})"),
            R"({"ranHere":"ForgetAgentAccount","params":{"harness":"codex"}})");
}

}  // namespace
}  // namespace tessarin::engine::dispatch
