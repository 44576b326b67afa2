// The device room's door as the service graph wires it: on a Cloud runner
// every call that does work is counted before it runs (a refused one too),
// reads and probes are not; on any other engine nothing is counted.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "engine/device_room/device_room_service.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/dispatch/runner_activity.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::device_room {
namespace {

struct SignIn final : dispatch::AccountSignIn {
  bool runner = false;
  bool uses_fixed_token() const override { return runner; }
  bool is_cloud_runner() const override { return runner; }
  std::string current_org() const override { return "org-1"; }
  bool signed_in() const override { return !runner; }
  void reset_refresh() override {}
};

struct RunnerDoor : test::SimulatedRuntime {
  graph::Handles handles;
  std::shared_ptr<dispatch::RunnerActivity> activity = std::make_shared<dispatch::RunnerActivity>();
  std::shared_ptr<DeviceRoomDoor> door = std::make_shared<DeviceRoomDoor>();

  // The door that serve() sets, over a service answering every method.
  std::shared_ptr<rpc::RpcHandler> served(bool runner) {
    auto sign_in = std::make_shared<SignIn>();
    sign_in->runner = runner;
    handles.put<dispatch::AccountSignIn>(sign_in);
    handles.put<dispatch::RunnerActivity>(activity);
    handles.put<DeviceRoomDoor>(door);
    dispatch::MethodTableBuilder table;
    for (auto m : {api::Method::Mutate, api::Method::ListRepos, api::Method::ProbeSync, api::Method::EngineReady})
      EXPECT_TRUE(table.add(m, dispatch::make_arm([] { return json::Value(json::Object{}); })));
    service = dispatch::RpcService::create(
        {.device_id = "dev-A", .methods = std::move(table).freeze(), .clock = clock});
    const auto decl = device_room_service();
    graph::OpenFacts facts{.env = env::Environment::from({}), .clock = clock};
    graph::ServiceScope scope(decl, graph::ServiceScope::Step::Serve, handles, facts);
    decl.serve(scope, service);
    return door->get();
  }
  void call(const std::shared_ptr<rpc::RpcHandler>& h, std::string method) {
    auto task = start([h, method]() -> rt::Awaitable<void> {
      (void)co_await h->handle_request(method, json::Value(nullptr));
    });
    (void)finish(task);
  }
  std::shared_ptr<dispatch::RpcService> service;
};

TEST_F(RunnerDoor, ARunnerCountsTheCallsThatDoWork) {
  auto h = served(true);
  ASSERT_TRUE(h);
  struct Case {
    std::string method;
    std::uint64_t counted;
  };
  for (const auto& c : std::vector<Case>{{"Mutate", 1},
                                         {"ListRepos", 1},
                                         {"ProbeSync", 1},
                                         {"EngineReady", 1},
                                         // Refused on every other device's door: it still counts.
                                         {"SetRemoteAccess", 2},
                                         {"Mutate", 3}}) {
    call(h, c.method);
    EXPECT_EQ(activity->calls->load(), c.counted) << c.method;
  }
}

TEST_F(RunnerDoor, AnEngineThatIsNoRunnerCountsNothing) {
  auto h = served(false);
  ASSERT_TRUE(h);
  call(h, "Mutate");
  EXPECT_EQ(activity->calls->load(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::device_room
