/*
 * Sends calls through an RpcService built on fakes and a simulated clock, and reads from the
 * reply's text where each one ended up. A local echo arm answers with "ranHere", the paired
 * computer answers with the method and params it received, and a refusal starts with "err: ". The
 * fixture fills a registry, a set of paired hosts and a method table; service() then moves the
 * table into a new service, so arms have to be added before that call. Later tests hang the paired
 * computer, move the clock or put a login hook or the paired devices' door around the same
 * service.
 */
#include "engine/dispatch/rpc_service.hpp"

#include "base/json/record.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/hooks.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::parse;
using testing::text_of;

struct ChatOnly {
  std::string chat_id;
};
TESSARIN_JSON_RECORD(ChatOnly, "ChatOnly", (chat_id, "chatId", required));

// With a single named value, a cast such as static_cast<Shade>(7) gives a reply that the codec has
// no name for, which is how the test of the arms gets a failure while writing.
enum class Shade { Light };
TESSARIN_JSON_ENUM(Shade, (Light, "light"));
struct Shaded {
  Shade shade = Shade::Light;
};
TESSARIN_JSON_RECORD(Shaded, "Shaded", (shade, "shade", required));

// This device is "dev-A". The registry knows chats on A and B and the
// devices A ("Laptop"), B ("Desktop") and the Cloud account's device; the
// paired computer "host-P" ("Studio") reports chat "c-peer" and shares
// "c-both" with the registry.
struct Dispatch : engine::testing::SimulatedRuntime {
  // Both fakes are shared with the service, so a test can keep changing or inspecting them through
  // the fixture.
  std::shared_ptr<testing::FakeRegistry> registry = std::make_shared<testing::FakeRegistry>();
  std::shared_ptr<testing::FakePeers> peers = std::make_shared<testing::FakePeers>();
  // Empty until the constructor can hand it the executor. Its client end goes into the peers'
  // links, and its engine end lets a test make the computer hang or list the calls that reached
  // it.
  std::optional<testing::PeerLink> host_p;
  // Written by the voice reset hook and by some arms, in the order they run, so one comparison
  // checks both what happened and what came first.
  std::vector<std::string> events;
  MethodTableBuilder table;

  Dispatch() {
    // c-both is on dev-B here and on host-P in the peers' list, so it shows which source wins.
    // c-nowhere is a known chat without a device, which is a different case from an unknown chat.
    registry->chats = {{"c-own", {"dev-B"}}, {"c-mine", {"dev-A"}}, {"c-both", {"dev-B"}}, {"c-nowhere", {}}};
    registry->device_rows = {{"dev-A", "Laptop", {}}, {"dev-B", "Desktop", {}}, {"cloud-acct", "Cloud", {"cloud-account"}}};
    host_p.emplace(ex);
    peers->chats = {{"c-peer", "host-P"}, {"c-both", "host-P"}};
    peers->device_list = {{"host-P", "Studio", {}}};
    // host-P has a working link, while host-down is listed with a null one and so stands for a
    // paired computer that is offline.
    peers->links = {{"host-P", host_p->client}, {"host-down", nullptr}};
    // Other catalogued methods have no arm unless a test adds one. They can still be forwarded,
    // since a relayed call needs no local arm.
    for (auto m : {api::Method::ListRepos, api::Method::ListSkills, api::Method::Mutate, api::Method::QueueMessage,
                   api::Method::QueueCommand, api::Method::ForgetAgentAccount})
      EXPECT_TRUE(table.add(m, testing::echo_arm(std::string(api::method_name(m)))));
  }

  // Consumes the table: a second service needs it filled again first. The voice reset hook
  // captures the fixture, so the service must not run calls after the fixture is gone. Without
  // peers the service gets a null manager, although the fake and its links still exist.
  std::shared_ptr<RpcService> service(bool with_peers = true, std::shared_ptr<LoginRelays> relays = nullptr) {
    return RpcService::create({.device_id = "dev-A",
                               .methods = MethodTableBuilder(std::move(table)).freeze(),
                               .registry = registry,
                               .remote_peers = with_peers ? peers : nullptr,
                               .reset_voice_sessions = [this] { events.push_back("voice reset"); },
                               .login_relays = std::move(relays),
                               .clock = clock});
  }

  rt::JoinHandle<CallResult> start_call(std::shared_ptr<RpcService> s, std::string method, std::string params) {
    return start([s, method, p = parse(params)]() -> rt::Awaitable<CallResult> {
      co_return co_await s->handle_request(method, p);
    });
  }
  // Runs what is ready without moving the clock, so a call that waits for a timer or a silent
  // device comes back as "<still waiting>" instead of blocking the test.
  std::string call(std::shared_ptr<RpcService> s, std::string method, std::string params = "null") {
    auto h = start_call(std::move(s), std::move(method), std::move(params));
    runtime.run_ready();
    if (!h.is_finished()) return "<still waiting>";
    return text_of(*finish(h));
  }
};

TEST_F(Dispatch, UnknownNamesAndMethodsWithoutTheirServiceAnswerUnknownMethod) {
  auto s = service();
  for (std::string name : {"mutate", "Mutat", "MutateX", "", "NoSuchThing"})
    EXPECT_EQ(call(s, name, "{}"), "err: unknown method: " + name);
  // Catalogued, but their services are not part of this engine.
  for (std::string name : {"ListBranches", "VoiceCapabilitiesV2", "DesignOpen", "WatchSimulators", "StopEngine"})
    EXPECT_EQ(call(s, name, "{}"), "err: unknown method: " + name);
}

// The fixture's table has no arm for these methods either, yet they answer with a reason of their
// own and not with "unknown method". Clients can tell a missing component from a missing method.
TEST_F(Dispatch, FamiliesWhoseComponentIsAbsentRefuseWithTheirOwnText) {
  auto s = service();
  EXPECT_EQ(call(s, "ListAutomations"), "err: automations are not available");
  // Refused before its params are read (they would not read).
  EXPECT_EQ(call(s, "AddRemoteHost", "[1,2,3]"), "err: Remote access is only managed on the device itself");
  EXPECT_EQ(call(s, "BeginPairing"), "err: Remote access is only managed on the device itself");
  EXPECT_EQ(call(s, "AuthStatus"), "err: auth unavailable");
  EXPECT_EQ(call(s, "CloudStatus"),
            "err: Cloud needs a signed-in Tessarin account with sync on. Sign in from Settings \u2192 Account.");
}

TEST_F(Dispatch, AnArmGetsTheParamsUntouchedAfterAnAccountChangeEndsTheVoiceSessions) {
  // The arms go in before service(), which takes the table away. Each logs its own name as it
  // runs, so the place of "voice reset" in the list shows whether the hook came before the
  // handler.
  for (auto m : {api::Method::CreateOrg, api::Method::SignOut})
    ASSERT_TRUE(table.add(m, Arm{api::ReplyKind::Unary, [this, name = std::string(api::method_name(m))](api::CallEnvelope call) {
                                 events.push_back("sign-in " + name);
                                 return testing::echo(name, std::move(call.params));
                               }}));
  auto s = service();
  EXPECT_EQ(call(s, "CreateOrg", R"({"name":"Acme","extra":[1]})"),
            R"({"ranHere":"CreateOrg","params":{"name":"Acme","extra":[1]}})");
  // An account change ends the voice sessions before the handler runs.
  EXPECT_EQ(call(s, "SignOut"), R"({"ranHere":"SignOut","params":null})");
  // Two calls leave three entries: CreateOrg adds just its own, while SignOut is preceded by the
  // reset.
  EXPECT_EQ(events, (std::vector<std::string>{"sign-in CreateOrg", "voice reset", "sign-in SignOut"}));
}

TEST_F(Dispatch, ArmsReadTheirParamsAndWriteTheirRepliesThroughTheCodec) {
  // Hands the record straight back, so the reply shows what reading kept:
  // {"chatId":"c1","other":1} comes back as {"chatId":"c1"}, because the unknown member is
  // accepted but has no field to live in.
  ASSERT_TRUE(table.add(api::Method::FetchToolBlob, make_arm<ChatOnly>([](ChatOnly p) { return p; })));
  // The handler itself succeeds here. The failure arises afterwards, when the reply is written,
  // and still has to reach the caller as an error answer.
  ASSERT_TRUE(table.add(api::Method::LocalDevice, make_arm([] { return Shaded{static_cast<Shade>(7)}; })));
  ASSERT_TRUE(table.add(api::Method::EngineReady, make_arm([]() -> Result<ChatOnly> { return fail("disk full"); })));
  // Redacted changes the text of reading errors alone. For a chatId of 5 the plain arm says
  // "integer `5`" and this one says "integer"; a good call and the handler's own refusal read as
  // usual.
  ASSERT_TRUE(table.add(api::Method::ProbeSync, make_arm<ChatOnly, ParamsErrors::Redacted>([](ChatOnly p) -> Result<ChatOnly> {
    if (p.chat_id.empty()) return fail(Error::bad_params("chatId is empty"));
    return p;
  })));
  auto s = service();
  EXPECT_EQ(call(s, "FetchToolBlob", R"({"chatId":"c1","other":1})"), R"({"chatId":"c1"})");
  EXPECT_EQ(call(s, "FetchToolBlob", "{}"), "err: bad params: missing field `chatId`");
  EXPECT_EQ(call(s, "FetchToolBlob", R"({"chatId":"a","chatId":"b"})"), "err: bad params: duplicate field `chatId`");
  EXPECT_EQ(call(s, "FetchToolBlob", R"({"chatId":5})"),
            "err: bad params: invalid type: integer `5`, expected a string");
  // Searching backwards from position 0 can match at the very start only, so this is a prefix
  // test. The codec's wording after the prefix is left open.
  EXPECT_EQ(call(s, "LocalDevice").rfind("err: serialize response: ", 0), 0u);
  EXPECT_EQ(call(s, "EngineReady"), "err: disk full");
  // Params that may carry a secret: the reading error keeps its shape, not the values.
  EXPECT_EQ(call(s, "ProbeSync", R"({"chatId":"c1"})"), R"({"chatId":"c1"})");
  EXPECT_EQ(call(s, "ProbeSync", R"({"chatId":5})"), "err: bad params: invalid type: integer, expected a string");
  EXPECT_EQ(call(s, "ProbeSync", R"("hunter2")"), "err: bad params: invalid type: string, expected struct ChatOnly");
  // A handler's own refusal of the BadParams kind reads like the codec's.
  EXPECT_EQ(call(s, "ProbeSync", R"({"chatId":""})"), "err: bad params: chatId is empty");
}

TEST_F(Dispatch, RoutingDecidesWhereACallRuns) {
  auto s = service();
  struct Case {
    std::string method, params, expected;
  };
  // Left open on purpose: a row appends its params and the closing brace, so here_repos + "{}}" is
  // the whole reply to empty params.
  const std::string here_repos = R"({"ranHere":"ListRepos","params":)";
  // The target is filled in from the chat only when the member is absent. {"chatId":"c-peer"} goes
  // out with "targetDeviceId":"host-P" appended, but with a target of null or 7 beside it the same
  // chat runs here. For c-both the registry's entry outweighs the paired computer's, so nothing is
  // filled in and the arm gets the call.
  for (const auto& c : std::vector<Case>{
           {"ListRepos", "{}", here_repos + "{}}"},
           {"ListRepos", "null", here_repos + "null}"},
           {"ListRepos", R"({"targetDeviceId":null,"chatId":"c-peer"})",
            here_repos + R"({"targetDeviceId":null,"chatId":"c-peer"}})"},
           {"ListRepos", R"({"targetDeviceId":"dev-A"})", here_repos + R"({"targetDeviceId":"dev-A"}})"},
           // A chat known only from the paired computer runs there.
           {"ListRepos", R"({"chatId":"c-peer"})",
            R"({"method":"ListRepos","params":{"chatId":"c-peer","targetDeviceId":"host-P"}})"},
           // A chat of the account's own devices is left to the arm.
           {"ListRepos", R"({"chatId":"c-own"})", here_repos + R"({"chatId":"c-own"}})"},
           {"ListRepos", R"({"chatId":"c-both"})", here_repos + R"({"chatId":"c-both"}})"},
           // Methods that are not routed run here whatever the target.
           {"Mutate", R"({"targetDeviceId":"host-P"})", R"({"ranHere":"Mutate","params":{"targetDeviceId":"host-P"}})"},
           {"ListRepos", R"({"targetDeviceId":"host-P"})",
            R"({"method":"ListRepos","params":{"targetDeviceId":"host-P"}})"},
           {"ListRepos", R"({"targetDeviceId":"dev-Z"})",
            "err: cannot reach device dev-Z: remote routing unavailable (offline)"},
           {"ListRepos", R"({"targetDeviceId":"host-down"})", "err: transport: host-down is offline (Direct Link)"},
           // Members that routing does not read, or reads as another type,
           // reach the other device exactly as they came.
           {"ListRepos", R"({"targetDeviceId":"host-P","chatId":7,"agentOrigin":"dev-Q","op":["x"],"deep":{"a":[1,{"b":null}]}})",
            R"({"method":"ListRepos","params":{"targetDeviceId":"host-P","chatId":7,"agentOrigin":"dev-Q","op":["x"],"deep":{"a":[1,{"b":null}]}}})"},
           {"ListRepos", R"({"chatId":"c-peer","targetDeviceId":7})", here_repos + R"({"chatId":"c-peer","targetDeviceId":7}})"},
           {"ListRepos", R"([{"targetDeviceId":"host-P"}])", here_repos + R"([{"targetDeviceId":"host-P"}]})"},
       }) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(call(s, c.method, c.params), c.expected);
  }
}

TEST_F(Dispatch, WithoutThePairedHostsManagerNothingIsFilledAndEveryTargetNeedsTheDeviceRoom) {
  // With no manager, c-peer is a chat nobody knows and its params stay as they came, and host-P is
  // refused in the same words as any unreachable device.
  auto s = service(false);
  EXPECT_EQ(call(s, "ListRepos", R"({"chatId":"c-peer"})"), R"({"ranHere":"ListRepos","params":{"chatId":"c-peer"}})");
  EXPECT_EQ(call(s, "ListRepos", R"({"targetDeviceId":"host-P"})"),
            "err: cannot reach device host-P: remote routing unavailable (offline)");
}

TEST_F(Dispatch, AnAgentsOriginIsStampedAndTravelsWithTheCall) {
  auto s = service();
  // An origin that is an object gets this device's id even when it is empty. The stamp is applied
  // before forwarding, so the other device sees who started the call.
  EXPECT_EQ(call(s, "ListRepos", R"({"targetDeviceId":"host-P","agentOrigin":{}})"),
            R"({"method":"ListRepos","params":{"targetDeviceId":"host-P","agentOrigin":{"deviceId":"dev-A"}}})");
  // A device id that is not text is replaced, not kept: 7 becomes "dev-A". A local arm sees the
  // stamp as well.
  EXPECT_EQ(call(s, "ListRepos", R"({"agentOrigin":{"deviceId":7}})"),
            R"({"ranHere":"ListRepos","params":{"agentOrigin":{"deviceId":"dev-A"}}})");
  // An origin that is no object has nowhere to put the id, so it passes unchanged.
  EXPECT_EQ(call(s, "ListRepos", R"({"agentOrigin":"dev-Q"})"),
            R"({"ranHere":"ListRepos","params":{"agentOrigin":"dev-Q"}})");
}

// The gate works out the device a call would start work on and refuses if that is another one. A
// text target comes first, then the chat's device in the registry, then the paired host that
// reports the chat. So c-mine alone passes, but c-mine with a target of dev-B is refused. With no
// agent origin or no device to be found, the call goes on to its arm.
TEST_F(Dispatch, TheMeshGateKeepsAgentsFromStartingWorkOnOtherDevices) {
  const std::string off = "err: Agents can't start work on your other devices: Mesh is off in Settings \u2192 Devices.";
  // The name in the text is the device's own where the registry or the peers know it, as with
  // "Desktop" and "Studio". Otherwise it is the first eight characters of the id.
  auto refusing = [](std::string name) {
    return "err: " + name + " doesn't take work from agents on other devices (Settings \u2192 Devices \u2192 Mesh).";
  };
  struct Case {
    bool mesh_on;
    std::string method, params;
    std::string expected;  // "here" when the call reached its arm
  };
  // A target of null or 5 names no device, so the chat still decides: c-own leads to dev-B and
  // c-peer to host-P, and both are refused. For createChat the deviceId plays that part, unless
  // cloud is really true; the text "true" does not count. The id made of h and eight accented
  // letters checks that shortening counts characters and not bytes: h and seven of them remain,
  // which is 15 bytes in UTF-8.
  const std::vector<Case> cases = {
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own"})", off},
      {false, "QueueMessage", R"({"agentOrigin":{},"chatId":"c-own"})", off},
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-mine"})", "here"},
      {false, "QueueMessage", R"({"chatId":"c-own"})", "here"},
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-nowhere"})", "here"},
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-unknown"})", "here"},
      // Only the paired computer knows the chat: its host is the target.
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-peer","targetDeviceId":null})", off},
      {false, "QueueCommand", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","command":{"kind":"interrupt"}})",
       "here"},
      {false, "QueueCommand", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","command":{"kind":"steer"}})", off},
      {false, "QueueCommand", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","command":{"kind":"run"}})", off},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"dev-B"})", off},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"dev-B","cloud":true})",
       "here"},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","spaceId":"s1"})", "here"},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"renameChat","deviceId":"dev-B"})", "here"},
      // Members of another type than the gate reads count as absent.
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"dev-B","cloud":"true"})", off},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":{"createChat":null},"deviceId":"dev-B"})", "here"},
      {false, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":["dev-B"]})", "here"},
      {false, "QueueCommand", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","command":{"kind":{"steer":null}}})",
       "here"},
      {false, "QueueCommand", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","command":"steer"})", "here"},
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own","targetDeviceId":5})", off},
      {false, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-mine","targetDeviceId":"dev-B"})", off},
      {false, "QueueMessage", R"({"agentOrigin":[],"chatId":"c-own"})", "here"},
      {true, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-own"})", refusing("Desktop")},
      {true, "QueueMessage", R"({"agentOrigin":{"deviceId":"dev-A"},"chatId":"c-both"})", refusing("Desktop")},
      {true, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"unknown-device-id"})",
       refusing("unknown-")},
      {true, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"h\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       refusing("h\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")},
      {true, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"host-P"})",
       refusing("Studio")},
      {true, "Mutate", R"({"agentOrigin":{"deviceId":"dev-A"},"op":"createChat","deviceId":"dev-C"})", "here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    // The list names the devices that take no work from agents. dev-C is not on it, so with the
    // mesh on its row passes, though neither fake knows that device.
    registry->mesh = proto::MeshSettings{c.mesh_on, {"dev-B", "unknown-device-id", "host-P",
                                                      "h\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}};
    auto got = call(service(), c.method, c.params);
    // The call above moved the table into its service. It is replaced and refilled here for the
    // next row, with the three methods that the rows use; the first row runs on the fixture's own
    // table.
    table = MethodTableBuilder{};
    for (auto m : {api::Method::Mutate, api::Method::QueueMessage, api::Method::QueueCommand})
      ASSERT_TRUE(table.add(m, testing::echo_arm(std::string(api::method_name(m)))));
    // The start of the reply is enough to show that the arm ran. The params are not compared, as
    // the origin stamp may have changed them.
    if (c.expected == "here") EXPECT_EQ(got.rfind("{\"ranHere\"", 0), 0u) << got;
    else EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Dispatch, ARelayedCallWaitsForItsMethodsDeadline) {
  auto s = service();
  // The paired computer takes the call and does not answer, so nothing but the deadline can end
  // it.
  host_p->engine->hang = true;
  struct Case {
    std::string method;
    std::chrono::seconds deadline;
  };
  // InstallHarness and ApplyHarnessUpdate have no arm in this table, so their limits must come
  // from the method and not from a local handler.
  for (auto c : {Case{"ListRepos", 30s}, Case{"InstallHarness", 900s}, Case{"ApplyHarnessUpdate", 1200s}}) {
    auto h = start_call(s, c.method, R"({"targetDeviceId":"host-P"})");
    // One millisecond short the call must still wait, and on the exact deadline it must be over.
    // The two steps together pin the limit: for ListRepos, 29.999 s and then 30 s.
    clock.advance(c.deadline - 1ms);
    EXPECT_FALSE(h.is_finished()) << c.method;
    clock.advance(1ms);
    ASSERT_TRUE(h.is_finished()) << c.method;
    // The limit is written in whole seconds however long it is, so the longest one reads "1200s".
    EXPECT_EQ(text_of(*finish(h)), "err: transport: no reply from device host-P for " + c.method + " within " +
                                       std::to_string(c.deadline.count()) + "s");
  }
}

TEST_F(Dispatch, RelayedStreamsHaveNoDeadline) {
  auto s = service();
  for (std::string method : {"WatchQueue", "WatchWorkspaceGitStatus"}) {
    auto h = start_call(s, method, R"({"targetDeviceId":"host-P","chatId":"c1"})");
    // Two hours is well past the longest deadline tested above, 1200 s. The stream must have
    // opened and must still deliver its item afterwards.
    clock.advance(std::chrono::hours(2));
    ASSERT_TRUE(h.is_finished()) << method;
    auto reply = finish(h);
    ASSERT_TRUE(*reply) << reply->error().text();
    auto* stream = std::get_if<rpc::ReplyStreamPtr>(&**reply);
    ASSERT_TRUE(stream);
    // The lambda reads the stream through a reference into reply, so reply has to stay alive until
    // this task is finished, as it does within the loop's body.
    auto first = start([&]() -> rt::Awaitable<rpc::StreamStep> { co_return co_await (*stream)->next(); });
    auto item = finish(first);
    // The stars take off one layer each: the task's outcome, the stream's step and the item's own
    // result. The step and the result are checked here because the next line reads through both.
    ASSERT_TRUE(*item && **item);
    EXPECT_EQ(json::write(***item), R"({"method":")" + method +
                                        R"(","params":{"targetDeviceId":"host-P","chatId":"c1"}})");
  }
}

TEST_F(Dispatch, CloudTargetsAreAnsweredAsAnEngineWithoutACloudClient) {
  auto s = service();
  const std::string sign_in =
      "err: Cloud needs a signed-in Tessarin account with sync on. Sign in from Settings \u2192 Account.";
  const std::string offline_tail = ": remote routing unavailable (offline)";
  struct Case {
    std::string method, params, expected;
  };
  // The answer depends on the method as well as the target: cloud-m1 asks for a sign-in with
  // ListModels but counts as an unreachable device with ListRepos. cloud-acct is treated as
  // "cloud" because of its registry row. ListSkills is served here instead, after the target,
  // chat, space and path are taken out, so its arm sees just the harness.
  for (const auto& c : std::vector<Case>{
           {"ForgetAgentAccount", R"({"targetDeviceId":"cloud"})", sign_in},
           {"ListModels", R"({"targetDeviceId":"cloud-m1"})", sign_in},
           {"ListRepos", R"({"targetDeviceId":"cloud"})", "err: Cloud itself isn't a machine \u2014 open a session"},
           {"ListRepos", R"({"targetDeviceId":"cloud-acct"})",
            "err: Cloud itself isn't a machine \u2014 open a session"},
           {"ListSkills", R"({"targetDeviceId":"cloud","chatId":"c1","spaceId":"s","path":"/p","harness":"codex"})",
            R"({"ranHere":"ListSkills","params":{"harness":"codex"}})"},
           // A Cloud machine is reached like any device; look-alikes are not
           // offered to the Cloud at all.
           {"ListRepos", R"({"targetDeviceId":"cloud-m1"})", "err: cannot reach device cloud-m1" + offline_tail},
           {"ListRepos", R"({"targetDeviceId":"cloudX"})", "err: cannot reach device cloudX" + offline_tail},
           {"ListRepos", R"({"targetDeviceId":"clou"})", "err: cannot reach device clou" + offline_tail},
       }) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(call(s, c.method, c.params), c.expected);
  }
}

// Records what the dispatcher hands over and answers with a second call
// to the same device.
struct RecordingRelays final : LoginRelays {
  std::vector<std::string> seen;
  // Gets the other device's answer in outcome, and what it returns is what the caller sees. A
  // missing login id is recorded as "-".
  rt::Awaitable<CallResult> after_forward(const api::MethodInfo& method, std::optional<std::string> login_id,
                                          std::string target, CallResult outcome, DeviceCall call_device) override {
    // Expects a plain value when the call succeeded; a stream reply would make std::get throw.
    const std::string reply = outcome ? json::write(std::get<json::Value>(*outcome)) : "err";
    seen.push_back(std::string(method.name) + " " + login_id.value_or("-") + " " + target + " " + reply);
    json::Object params;
    params.set("loginId", json::Value(std::string("L9")));
    // Goes to the device the first call went to, without naming a target in the params.
    auto cancelled = co_await call_device(api::method_info(api::Method::CancelAgentLogin), json::Value(std::move(params)));
    co_return cancelled;
  }
  rt::Awaitable<void> stop() override { co_return; }
};

TEST_F(Dispatch, AForwardedSignInCallPassesTheLoginRelayHook) {
  auto relays = std::make_shared<RecordingRelays>();
  auto s = service(true, relays);
  // The caller polled L1 but receives the reply to the hook's own cancel of L9, which proves that
  // the hook's result replaces the forwarded one. The cancel travels with its params as given,
  // without a requester or target added.
  EXPECT_EQ(call(s, "PollAgentLogin", R"({"targetDeviceId":"host-P","loginId":"L1"})"),
            R"({"method":"CancelAgentLogin","params":{"loginId":"L9"}})");
  // Also shows that the hook's own cancel does not pass through the hook again, which would have
  // made a second entry.
  ASSERT_EQ(relays->seen.size(), 1u);
  EXPECT_EQ(relays->seen[0],
            R"(PollAgentLogin L1 host-P {"method":"PollAgentLogin","params":{"targetDeviceId":"host-P","loginId":"L1","requesterDeviceId":"dev-A"}})");
  // Other forwarded calls, and sign-ins that run here, do not.
  (void)call(s, "ListAgentAccounts", R"({"targetDeviceId":"host-P"})");
  (void)call(s, "StartAgentLogin", R"({"harness":"codex"})");
  EXPECT_EQ(relays->seen.size(), 1u);
}

TEST_F(Dispatch, AgentSignInsOnAnotherDeviceNameThisDeviceAsTheRequester) {
  auto s = service();
  // The requester is added after the caller's own members, which keep their order.
  // ListAgentAccounts below is forwarded too but gets no such member, so the stamp belongs to the
  // sign-in call.
  EXPECT_EQ(call(s, "StartAgentLogin", R"({"targetDeviceId":"host-P","harness":"codex"})"),
            R"({"method":"StartAgentLogin","params":{"targetDeviceId":"host-P","harness":"codex","requesterDeviceId":"dev-A"}})");
  EXPECT_EQ(call(s, "ListAgentAccounts", R"({"targetDeviceId":"host-P"})"),
            R"({"method":"ListAgentAccounts","params":{"targetDeviceId":"host-P"}})");
  // Forwarded account changes leave this device's voice sessions alone.
  EXPECT_EQ(call(s, "ForgetAgentAccount", R"({"targetDeviceId":"host-P"})"),
            R"({"method":"ForgetAgentAccount","params":{"targetDeviceId":"host-P"}})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(call(s, "ForgetAgentAccount", R"({})"), R"({"ranHere":"ForgetAgentAccount","params":{}})");
  // The same method has now run twice, and the reset comes from the local run alone.
  EXPECT_EQ(events, std::vector<std::string>{"voice reset"});
}

TEST_F(Dispatch, ACallCancelledWhileItsRelayWaitsLeavesNothingBehind) {
  auto s = service();
  host_p->engine->hang = true;
  auto h = start_call(s, "ListRepos", R"({"targetDeviceId":"host-P"})");
  // Makes sure the abort meets a call that is really waiting on the relay and not one that has
  // already ended.
  EXPECT_FALSE(h.is_finished());
  h.abort();
  // The aborted task needs a turn to unwind and drop its deadline timer, so the timers are counted
  // after this and not right after abort().
  runtime.run_ready();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// add reports a refusal by its result. A second arm for a method is turned down even though it has
// the right kind, and so is a unary arm for a method that the catalogue lists as a stream.
TEST(MethodTableBuilder, RefusesArmsThatDoNotFitTheCatalogue) {
  MethodTableBuilder b;
  EXPECT_TRUE(b.add(api::Method::ListRepos, testing::echo_arm("ListRepos")));
  EXPECT_FALSE(b.add(api::Method::ListRepos, testing::echo_arm("again")));
  EXPECT_FALSE(b.add(api::Method::WatchChats, testing::echo_arm("unary arm for a stream")));
}

}  // namespace
}  // namespace tessarin::engine::dispatch

namespace tessarin::engine::dispatch {
namespace {

rt::Awaitable<CallResult> empty_stream(api::CallEnvelope) {
  // Just the receiving half leaves this function. Nothing is ever sent, which is enough for a test
  // that looks at how the stream opens and not at its items.
  auto items = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
  co_return rpc::RpcReply(std::make_unique<rpc::ChannelStream>(std::move(items.receiver)));
}

TEST_F(Dispatch, OnlyTheMethodWhoseCallersWaitForItOpensItsStreamWithOk) {
  for (auto m : {api::Method::WatchCheckoutChangeRequest, api::Method::WatchChats})
    ASSERT_TRUE(table.add(m, Arm{api::ReplyKind::Stream, empty_stream}));
  auto s = service();
  // Takes the reply itself and not its text, because the flag sits on the stream object. A failed
  // call is reported and counts as false, so std::get is not reached without a reply.
  auto opens_with_ok = [&](std::string method, std::string params) {
    auto h = start_call(s, method, params);
    auto r = finish(h);
    EXPECT_TRUE(*r) << method;
    return *r && std::get<rpc::ReplyStreamPtr>(**r)->opens_with_ok;
  };
  EXPECT_TRUE(opens_with_ok("WatchCheckoutChangeRequest", R"({"cwd":"/w"})"));
  EXPECT_FALSE(opens_with_ok("WatchChats", "{}"));
  // Relayed to another device, it opens the same way here.
  EXPECT_TRUE(opens_with_ok("WatchCheckoutChangeRequest", R"({"cwd":"/w","targetDeviceId":"host-P"})"));
}

}  // namespace
}  // namespace tessarin::engine::dispatch

namespace tessarin::engine::dispatch {
namespace {

// Through the paired devices' door a call runs here or nowhere: a chat
// that only a paired computer knows is not followed there.
TEST_F(Dispatch, APairedDevicesCallNeverLeavesThisEngine) {
  // This is the one strong reference the test holds, which the end of the test depends on.
  auto engine = service();  // the door holds it weakly, as the engine's own does
  auto door = paired_device_door_chain(engine);
  // Does what call() does, but through the door, so the answers can be compared with those of a
  // direct call.
  auto through = [&](std::string method, std::string params) {
    auto h = start([door, method, p = parse(params)]() -> rt::Awaitable<CallResult> {
      co_return co_await door->handle_request(method, p);
    });
    runtime.run_ready();
    return h.is_finished() ? text_of(*finish(h)) : std::string("<still waiting>");
  };
  const std::string refused = "err: forbidden: paired devices can't forward calls to other devices";
  // Called directly, this request would have been sent on to host-P. Here the chat's host still
  // counts as a target, and the call is refused instead of running locally against a chat this
  // device lacks.
  EXPECT_EQ(through("ListRepos", R"({"chatId":"c-peer"})"), refused);
  EXPECT_EQ(through("ListRepos", R"({"targetDeviceId":"host-P"})"), refused);
  EXPECT_EQ(through("ListRepos", R"({"targetDeviceId":"cloud"})"), refused);
  // Passes because a chat of the account's own devices gets no target filled in. Naming this very
  // device, as the next call does, is no forwarding either.
  EXPECT_EQ(through("ListRepos", R"({"chatId":"c-own"})"), R"({"ranHere":"ListRepos","params":{"chatId":"c-own"}})");
  EXPECT_EQ(through("ListRepos", R"({"targetDeviceId":"dev-A"})"),
            R"({"ranHere":"ListRepos","params":{"targetDeviceId":"dev-A"}})");
  // The other doors' refusals still come first.
  EXPECT_EQ(through("ListPairedDevices", "null"), "err: Remote access is only managed on the device itself");
  // The refusals have to come before anything is sent; a call that went out and was then answered
  // with an error would show up here.
  EXPECT_TRUE(host_p->engine->calls.empty());
  // Once the engine's service is gone the door answers instead of keeping it alive.
  engine.reset();
  // The same call succeeded above, so the new answer comes from the service being gone and not
  // from the params.
  EXPECT_EQ(through("ListRepos", R"({"chatId":"c-own"})"), "err: the engine is stopping");
}

}  // namespace
}  // namespace tessarin::engine::dispatch
