/*
 * Sends calls by method name through the handler chains built by remote_door_chain and
 * paired_device_door_chain, with a recording service at the far end, in simulated time. Each
 * answer is compared as text, while the service's own record shows whether a call got past the
 * hooks and in what form. Together they tell a call refused at the door from one the service
 * itself failed. The last test puts a scoped handler in front of the chain and checks the envelope
 * that comes out behind both.
 */
#include "engine/dispatch/hooks.hpp"

#include "base/json/codec.hpp"
#include "base/runtime/task_tracker.hpp"
#include "remote/scoped.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using testing::text_of;

// What the service behind the hooks was asked.
class Recorder final : public CallHandler {
public:
  std::vector<std::string> seen;
  std::optional<Call> last;
  // The call is recorded before its answer is chosen, so the failing QueueMessage shows up in
  // `seen` and `last` like a served one.
  rt::Awaitable<CallResult> handle_call(Call call) override {
    seen.push_back(call.name);
    last = call;
    if (call.name == "QueueMessage") co_return rpc::rpc_fail(rpc::RpcError::message("chat is gone"));
    co_return rpc::RpcReply(json::Value("served " + call.name));
  }
};

// GoogleTest builds a new fixture for each test, so `seen` starts empty and can be compared as a
// whole list.
struct Hooks : engine::testing::SimulatedRuntime {
  std::shared_ptr<Recorder> service = std::make_shared<Recorder>();

  // `params` must be valid JSON, because testing::parse dereferences the parse result unchecked. A
  // string answer comes back as JSON with its quotes, hence the raw literals in the expectations;
  // a failure starts with "err: ".
  std::string call(const std::shared_ptr<rpc::RpcHandler>& h, std::string method, std::string params = "null") {
    auto task = start([h, method, p = testing::parse(params)]() -> rt::Awaitable<CallResult> {
      co_return co_await h->handle_request(method, p);
    });
    return text_of(*finish(task));
  }
};

TEST_F(Hooks, OtherDevicesCannotUseWhatOnlyTheDeviceItselfMay) {
  auto door = remote_door_chain(service);
  struct Case {
    std::string method, expected;
  };
  // Names are matched exactly: ListPairedDevices is refused, while its lower-case spelling passes
  // the hooks and is served.
  for (const auto& c : std::vector<Case>{
           {"ListPairedDevices", "err: Remote access is only managed on the device itself"},
           {"AddRemoteHost", "err: Remote access is only managed on the device itself"},
           {"OpenSimulator", "err: Simulators are only available on the device itself"},
           {"DesignOpen", "err: The design broker is only available on the device itself"},
           {"PublishHtml", "err: The design broker is only available on the device itself"},
           {"PreviewHtml", "err: The design broker is only available on the device itself"},
           {"ComputerUseScreenshot", "err: Computer Use is only available on the device itself"},
           {"WriteDesignExport", R"("served WriteDesignExport")"},
           {"ReadDesignAsset", R"("served ReadDesignAsset")"},
           {"ListRepos", R"("served ListRepos")"},
           {"listpaireddevices", R"("served listpaireddevices")"},
       })
    EXPECT_EQ(call(door, c.method), c.expected) << c.method;
  // The seven refused names are absent, so those calls ended at the door. This has to be checked
  // before the direct call below, which adds a fifth name.
  EXPECT_EQ(service->seen, (std::vector<std::string>{"WriteDesignExport", "ReadDesignAsset", "ListRepos",
                                                     "listpaireddevices"}));
  // The desktop window's door has no hooks.
  EXPECT_EQ(call(service, "ListPairedDevices"), R"("served ListPairedDevices")");
}

TEST_F(Hooks, ACloudRunnerCountsTheCallsThatDoWork) {
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto door = remote_door_chain(service, activity);
  for (std::string m : {"ListRepos", "WatchChats", "UpdateStatus", "SetViewportFocus", "EngineReady"}) call(door, m);
  call(door, "ListHarnesses", R"({"readinessProbe":true})");
  // Six calls have gone through by now, among them a ListHarnesses whose readinessProbe is true,
  // and none moved the counter.
  EXPECT_EQ(activity->load(), 0u);
  // A call counts before it runs, so one that fails still counts.
  EXPECT_EQ(call(door, "QueueMessage"), "err: chat is gone");
  call(door, "Mutate");
  call(door, "ApplyUpdate");
  call(door, "ListHarnesses", R"({"readinessProbe":"yes"})");
  EXPECT_EQ(activity->load(), 3u);
  // Refused calls are counted too: the activity hook stands outermost.
  call(door, "BeginPairing");
  EXPECT_EQ(activity->load(), 4u);
}

TEST_F(Hooks, TheCallReachesTheServiceWithTheRowAndRouteMadeAtTheDoor) {
  auto door = remote_door_chain(service, std::make_shared<std::atomic<std::uint64_t>>(0));
  const std::string params = R"({"targetDeviceId":"dev-B","chatId":"c1","extra":[1]})";
  EXPECT_EQ(call(door, "ListRepos", params), R"("served ListRepos")");
  ASSERT_TRUE(service->last);
  // Compares addresses: the envelope must point at the method table's own row, not at an equal
  // copy.
  EXPECT_EQ(service->last->method, &api::method_info(api::Method::ListRepos));
  EXPECT_EQ(json::write(service->last->params), params);
  // The route holds just the two ids; `extra` stays behind in the params, which arrive whole.
  EXPECT_EQ(json::write(service->last->route), R"({"targetDeviceId":"dev-B","chatId":"c1"})");
  // A name without a row still reaches the service, so a handler behind the door must expect a
  // null `method`.
  call(door, "listrepos");
  EXPECT_EQ(service->last->method, nullptr);
}

// A paired device's call is looked up and read by its scope check below the
// engine; the engine behind gets that envelope, marked with the scopes the
// call was let in with, whichever way the call came (a resendable one too).
TEST_F(Hooks, APairedDevicesDoorHandsTheEngineItsEnvelopeWithTheScopes) {
  struct OneSpace final : remote::HostSpaces {
    std::vector<remote::HostSpace> spaces() const override { return {{"s1", "/home/u/proj"}}; }
  };
  const auto drive = remote::scope_bit(remote::RemoteScope::Drive);
  // Declared ahead of `resends` and `door`, so it is destroyed after both locals.
  rt::TaskTracker tasks;
  auto resends = std::make_shared<remote::ResendMemory>(clock, tasks);
  remote::ScopedHandler door(paired_device_door_chain(service), "this-engine", "phone-1",
                             std::make_shared<remote::ScopeCell>(drive), nullptr, clock, resends,
                             std::make_shared<OneSpace>());
  // The cwd is the one folder OneSpace lists, and deviceId is the engine id given to `door`.
  const std::string params = R"({"op":"createChat","chatId":"c9","cwd":"/home/u/proj","deviceId":"this-engine"})";
  for (const bool resendable : {false, true}) {
    SCOPED_TRACE(resendable);
    // Without this reset, the second round could pass on the envelope left by the first.
    service->last.reset();
    auto task = start([&, p = testing::parse(params)]() -> rt::Awaitable<CallResult> {
      if (resendable) co_return co_await door.handle_resendable("key-1", "Mutate", p);
      co_return co_await door.handle_request("Mutate", p);
    });
    EXPECT_EQ(text_of(*finish(task)), R"("served Mutate")");
    ASSERT_TRUE(service->last);
    const auto& seen = *service->last;
    EXPECT_EQ(seen.method, &api::method_info(api::Method::Mutate));
    EXPECT_EQ(json::write(seen.params), params);
    EXPECT_EQ(seen.paired, PairedCaller{drive});
    EXPECT_TRUE(seen.stays_here);
    ASSERT_NE(seen.mutate_op(), nullptr);
    // get_if gives null when the op was read as another kind, so this also checks that
    // "createChat" became a CreateChat.
    const auto* chat = std::get_if<api::CreateChat>(seen.mutate_op());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->chat_id, "c9");
    EXPECT_EQ(seen.mutate_route().op, api::MutateOp::CreateChat);
  }
}

}  // namespace
}  // namespace tessarin::engine::dispatch
