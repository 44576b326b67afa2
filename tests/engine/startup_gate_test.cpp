/*
 * Checks how calls fare in front of an engine that is still starting: which ones the gate answers
 * itself, which it holds, and what ends the wait. The tests play the assembly of the engine by
 * hand, putting a handler into the slot and sending a boot status, and then let the simulated
 * runtime run the calls that were held. The handler has to be in the slot before ready is sent,
 * because ready with an empty slot is answered with an error. The last two tests cover the stop of
 * a managed engine, by request and when its application has gone.
 */
#include "engine/startup/startup_gate.hpp"

#include "base/json/text.hpp"
#include "engine/startup/managed.hpp"
#include "support.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;

// The engine's RPC service stand-in: echoes the method it was given.
class Echo final : public dispatch::CallHandler {
public:
  rt::Awaitable<dispatch::CallResult> handle_call(dispatch::Call call) override {
    // The prefix tells a call that reached the service from one the gate answered itself.
    co_return rpc::RpcReply(json::Value("echo " + call.name));
  }
};

// boot and slot come before gate because the gate's context subscribes to the one and shares the
// other; a test then steers the gate through them.
struct Gate : testing::SimulatedRuntime {
  BootStatusSender boot{BootStatus{}};
  std::shared_ptr<RpcServiceSlot> slot = std::make_shared<RpcServiceSlot>();
  std::shared_ptr<StartupGate> gate = std::make_shared<StartupGate>(std::make_shared<const StartupContext>(
      StartupContext{EngineInfo{"dev-1", WorkspaceScope::Local, std::nullopt, {"a", "b"}},
                     auth::load_session(auth::AuthConfig::development("http://e", "/nonexistent"), rt::system_clock()),
                     boot.subscribe(), slot}));

  // The handler and method are captured by value, since a held call is still waiting after this
  // function has returned.
  auto call(std::shared_ptr<rpc::RpcHandler> handler, std::string method) {
    return start([handler, method]() -> rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> {
      co_return co_await handler->handle_request(method, json::Value());
    });
  }
  // Turns a reply into text that can be compared: errors get the prefix err, values are written as
  // JSON, and a streamed reply becomes the bare word stream.
  static std::string text(const rpc::RpcResult<rpc::RpcReply>& r) {
    if (!r) return "err: " + r.error().text();
    auto* v = std::get_if<json::Value>(&*r);
    return v ? json::write(*v) : "stream";
  }
};

TEST_F(Gate, EngineInfoAnswersWhileBootingAndAfterReady) {
  auto info = call(gate, "EngineInfo");
  // Nothing has been sent or run yet, so a finished call here means that the gate did not wait for
  // the boot status.
  ASSERT_TRUE(info.is_finished());
  EXPECT_EQ(text(*finish(info)), R"({"deviceId":"dev-1","workspaceScope":"local","capabilities":["a","b"]})");
  boot.send(BootStatus::ready());
  auto again = call(gate, "EngineInfo");
  EXPECT_EQ(text(*finish(again)), R"({"deviceId":"dev-1","workspaceScope":"local","capabilities":["a","b"]})");
}

TEST_F(Gate, HeldCallsWaitForTheServiceAndThenReachIt) {
  auto ready = call(gate, "EngineReady");
  auto held = call(gate, "ListRepos");
  EXPECT_FALSE(ready.is_finished());
  EXPECT_FALSE(held.is_finished());
  slot->set(std::make_shared<Echo>());
  boot.send(BootStatus::ready());
  runtime.run_ready();
  EXPECT_EQ(text(*finish(ready)), R"({"ready":true})");
  EXPECT_EQ(text(*finish(held)), R"("echo ListRepos")");
  // Later calls pass at once.
  auto later = call(gate, "EngineReady");
  ASSERT_TRUE(later.is_finished());
  EXPECT_EQ(text(*finish(later)), R"({"ready":true})");
}

// An early service stand-in: takes the calls of one method while booting.
class TakesOne final : public dispatch::EarlyCalls {
public:
  explicit TakesOne(std::string method) : method_(std::move(method)) {}
  // An empty result declines the call and leaves it to the gate. The counter rises for declined
  // calls too, which lets the test see which ones were offered.
  rt::Awaitable<std::optional<dispatch::CallResult>> try_call(dispatch::Call& call) override {
    ++asked;
    if (call.name != method_) co_return std::nullopt;
    co_return dispatch::CallResult(rpc::RpcReply(json::Value("early " + call.name)));
  }
  int asked = 0;

private:
  std::string method_;
};

TEST_F(Gate, AnEarlyServiceAnswersTheHeldCallsItTakesWhileBootingAndNoneAfter) {
  auto early_slot = std::make_shared<EarlyCallsLink>();
  auto early_gate = std::make_shared<StartupGate>(std::make_shared<const StartupContext>(StartupContext{
      EngineInfo{"dev-1", WorkspaceScope::Local, std::nullopt, {}},
      auth::load_session(auth::AuthConfig::development("http://e", "/nonexistent"), rt::system_clock()),
      boot.subscribe(), slot, nullptr, early_slot}));
  // Held before the early service is there: it is asked as soon as it binds.
  auto taken = call(early_gate, "WatchDocMessages");
  auto declined = call(early_gate, "ListRepos");
  auto ready = call(early_gate, "EngineReady");
  runtime.run_ready();
  EXPECT_FALSE(taken.is_finished());
  auto early = std::make_shared<TakesOne>("WatchDocMessages");
  early_slot->bind(early);
  runtime.run_ready();
  ASSERT_TRUE(taken.is_finished());
  EXPECT_EQ(text(*finish(taken)), R"("early WatchDocMessages")");
  // What it declines waits for the service as before; EngineReady is never its.
  EXPECT_FALSE(declined.is_finished());
  EXPECT_FALSE(ready.is_finished());
  // The two are WatchDocMessages and ListRepos. EngineReady was held as well but not offered.
  EXPECT_EQ(early->asked, 2);
  slot->set(std::make_shared<Echo>());
  boot.send(BootStatus::ready());
  runtime.run_ready();
  EXPECT_EQ(text(*finish(declined)), R"("echo ListRepos")");
  EXPECT_EQ(text(*finish(ready)), R"({"ready":true})");
  // Once the engine is ready every call reaches the service.
  auto later = call(early_gate, "WatchDocMessages");
  runtime.run_ready();
  EXPECT_EQ(text(*finish(later)), R"("echo WatchDocMessages")");
  // Still two, although the early service remains bound: the call made after ready went straight
  // to the service and came back with its echo.
  EXPECT_EQ(early->asked, 2);
}

TEST_F(Gate, FailureAnswersHeldAndLaterCallsWithItsText) {
  auto ready = call(gate, "EngineReady");
  auto held = call(gate, "ListRepos");
  boot.send(BootStatus::failed("store: sqlite: disk I/O error"));
  runtime.run_ready();
  // The text of the failure is passed on unchanged, to calls already held and to those that come
  // later.
  EXPECT_EQ(text(*finish(ready)), "err: store: sqlite: disk I/O error");
  EXPECT_EQ(text(*finish(held)), "err: store: sqlite: disk I/O error");
  auto later = call(gate, "ListChats");
  EXPECT_EQ(text(*finish(later)), "err: store: sqlite: disk I/O error");
}

TEST_F(Gate, ClosedStatusWithoutResultAndReadyWithoutService) {
  auto ready = call(gate, "EngineReady");
  auto held = call(gate, "ListRepos");
  // Assigning a new sender destroys the old one, which closes the channel without a result.
  // EngineReady then reports that the assembly ended, while a held call sees a closed connection.
  boot = BootStatusSender{BootStatus{}};  // the only sender of the gate's channel is gone
  runtime.run_ready();
  EXPECT_EQ(text(*finish(ready)), "err: engine assembly ended without a result");
  EXPECT_EQ(text(*finish(held)), "err: connection closed");

  BootStatusSender ready_boot{BootStatus::ready()};
  auto bare = std::make_shared<StartupGate>(std::make_shared<const StartupContext>(
      StartupContext{{}, nullptr, ready_boot.subscribe(), std::make_shared<RpcServiceSlot>()}));
  auto unpublished = call(bare, "ListRepos");
  EXPECT_EQ(text(*finish(unpublished)), "err: engine became ready without an RPC service");
}

TEST_F(Gate, SignInMethodsAreAnsweredWhileBooting) {
  auto sign_out = call(gate, "SignOut");
  ASSERT_TRUE(sign_out.is_finished());
  EXPECT_EQ(text(*finish(sign_out)), R"({"ok":true})");
  auto status = call(gate, "AuthStatus");
  ASSERT_TRUE(status.is_finished());
  auto reply = *finish(status);
  ASSERT_TRUE(reply);
  auto* stream = std::get_if<rpc::ReplyStreamPtr>(&*reply);
  ASSERT_TRUE(stream);
  // AuthStatus replies with a stream, so its first step has to be awaited in a task of its own
  // before the state can be read.
  auto first = start([&]() -> rt::Awaitable<rpc::StreamStep> { co_return co_await (*stream)->next(); });
  auto step = *finish(first);
  ASSERT_TRUE(step && *step);
  EXPECT_EQ(json::write(**step), R"({"state":"signedOut"})");
}

TEST_F(Gate, StopEngineAnswersAtOnceAndRequestsTheStopHalfASecondLater) {
  auto [stop_tx, stop_rx] = rt::unbounded_channel<StopRequest>();
  auto managed = std::make_shared<ManagedHandler>(gate, stop_tx, clock);
  auto reply = call(managed, "StopEngine");
  ASSERT_TRUE(reply.is_finished());
  EXPECT_EQ(text(*finish(reply)), R"({"ok":true})");
  // The stop is due after 500 milliseconds. Checking at 499 and again one later pins the delay,
  // which lets the reply go out before the engine stops.
  clock.advance(499ms);
  EXPECT_FALSE(stop_rx.try_recv());
  clock.advance(1ms);
  EXPECT_TRUE(stop_rx.try_recv());
  // Other methods pass through to the gate.
  auto info = call(managed, "EngineInfo");
  EXPECT_EQ(text(*finish(info)), R"({"deviceId":"dev-1","workspaceScope":"local","capabilities":["a","b"]})");
}

TEST_F(Gate, AppGoneWatcherStopsOnlyWhenThePathIsGoneAndNothingRuns) {
  testing::TempDir dir;
  auto app = dir.path() / "app";
  testing::write_text(app, "x");
  auto stop = rt::unbounded_channel<StopRequest>();
  auto& stop_rx = stop.receiver;
  bool busy = false;
  AppPresenceWatch watch;
  watch.watched = app;
  // The watcher asks this function at its checks, and the reference to busy lets the test change
  // the answer between them.
  watch.busy.push_back([&busy] { return busy; });
  watch.stop = std::move(stop.sender);
  auto watcher = start([&]() -> rt::Awaitable<void> { co_await watch_app_presence(std::move(watch), clock); });
  // Three checks, 30 seconds apart: the path is there, then it is gone while work runs, then it is
  // gone and nothing runs. Only the third requests the stop, after which the watcher ends.
  clock.advance(30s);
  EXPECT_FALSE(stop_rx.try_recv());
  std::filesystem::remove(app);
  busy = true;
  clock.advance(30s);
  EXPECT_FALSE(stop_rx.try_recv());
  busy = false;
  clock.advance(30s);
  EXPECT_TRUE(stop_rx.try_recv());
  EXPECT_TRUE(watcher.is_finished());
}

}  // namespace
}  // namespace tessarin::engine
