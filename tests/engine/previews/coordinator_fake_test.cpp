// The signalling task over a real WebSocket to the fake coordinator: the
// upgrade's path, query and bearer, the first catalog and ping, relayed
// catalogs, signals and departures between two devices, and the reconnect
// after a binary message.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/coordinator_link.hpp"
#include "support/fake_preview_coordinator.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::previews {
namespace {

using namespace std::chrono_literals;

// Takes the place of the peer layer and only records the calls. They arrive on the runtime's
// threads while the test's thread reads, so the lists are guarded by the mutex and handed out as
// copies.
class RecordingPeers final : public CoordinatorPeers {
public:
  rt::Awaitable<void> forget_device(std::string device) override {
    // Holding the lock in a coroutine works here because there is no suspension between taking it
    // and `co_return`; an await added below would keep it locked while suspended.
    std::lock_guard lock(mutex_);
    forgotten_.push_back(std::move(device));
    co_return;
  }
  rt::Awaitable<void> handle_signal(std::string from, Signal signal) override {
    std::lock_guard lock(mutex_);
    signals_.emplace_back(std::move(from), std::move(signal));
    co_return;
  }
  rt::Awaitable<void> close_all() override {
    // Atomic, so it needs no lock. The tests wait on it as the sign that a connection attempt has
    // ended and been cleaned up.
    ++close_alls;
    co_return;
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
  }
  std::vector<std::pair<std::string, Signal>> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  std::atomic<int> close_alls{0};

private:
  mutable std::mutex mutex_;
  std::vector<std::string> forgotten_;
  std::vector<std::pair<std::string, Signal>> signals_;
};

// Gives the same token on every call, and its watch never moves, so nothing in the tests that use
// it looks like a change of credentials.
class Tokens final : public rpc::device_room::AccessTokenSource {
public:
  explicit Tokens(std::string token) : token_(std::move(token)) {}
  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override { co_return token_; }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }

private:
  std::string token_;
  rt::WatchSender<std::uint64_t> changes_{0};
};

using test::eventually;

struct CoordinatorFake : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  test::FakePreviewCoordinator coordinator;
  test::TempDir dir;
  rt::TaskTracker tasks;
  rt::CancellationToken stop;

  // The test's hold on one signalling task: it reads `catalog` and `peers`, which it shares with
  // the task, and puts signals into `signals` as the peer layer would.
  struct Device {
    std::shared_ptr<PreviewCatalog> catalog;
    std::shared_ptr<RecordingPeers> peers = std::make_shared<RecordingPeers>();
    rt::Sender<QueuedSignal> signals;
  };

  Device start(const std::string& id, std::string token = "tok-preview") {
    // The id also serves as the device name and the registry's file name, so two devices in one
    // test don't share a file.
    Device d{*PreviewCatalog::open(dir.path() / (id + ".json"), id, id), std::make_shared<RecordingPeers>(), {}};
    auto queue = rt::channel<QueuedSignal>(signal_queue_len);
    d.signals = queue.sender;
    (void)tasks.spawn(runtime.executor(),
                      run_preview_signaling({.settings = {.base_url = coordinator.base() + "/api?x=1",
                                                          .org_id = coordinator.org(),
                                                          .token_source = std::make_shared<Tokens>(std::move(token))},
                                             .catalog = d.catalog,
                                             .peers = d.peers,
                                             .signals = std::move(queue.receiver),
                                             .shutdown = stop.child(),
                                             .clock = rt::system_clock()}));
    return d;
  }
  // Runs before the members are destroyed, so the coordinator and the runtime are still there
  // while the tasks finish. The cancel must come first, or the wait would have nothing to end it.
  ~CoordinatorFake() override {
    stop.cancel();
    rt::block_on(runtime, tasks.wait());
  }
};

TEST_F(CoordinatorFake, TwoDevicesExchangeCatalogsSignalsAndDepartures) {
  auto a = start("dev-a");
  // The first catalog and the ping are two messages, and both must be in before they are compared
  // below.
  ASSERT_TRUE(eventually([&] { return coordinator.received("dev-a").size() >= 2; }));
  auto upgrades = coordinator.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  // The base URL was given as `/api?x=1`, yet neither that path nor its query is part of the
  // request: the link puts its own in their place.
  EXPECT_EQ(upgrades[0].first, "/preview/org-1/ws?device=dev-a");
  EXPECT_EQ(upgrades[0].second, "Bearer tok-preview");
  auto sent = coordinator.received("dev-a");
  EXPECT_EQ(sent[0], R"({"type":"catalog","services":[]})");
  EXPECT_EQ(sent[1], "ping");

  auto b = start("dev-b");
  // dev-b's own first catalog (no services) is relayed to dev-a as well:
  // once the coordinator has read it, its relay is queued ahead of the one
  // below, which it would otherwise replace on dev-a.
  ASSERT_TRUE(eventually([&] { return !coordinator.received("dev-b").empty(); }));
  // A catalog for dev-b as the coordinator relays it.
  coordinator.send("dev-a",
                   R"({"type":"catalog","device":"dev-b","services":[{"id":"s1","projectId":"p","projectName":"P",)"
                   R"("projectCwd":"/p","deviceId":"dev-b","deviceName":"Lap","hostname":"lap.web.localhost",)"
                   R"("name":"Vite","port":5173,"pid":7,"cwd":"/p","startedAt":9,"tessarinOwned":false}]})");
  ASSERT_TRUE(eventually([&] { return a.catalog->snapshot().services.size() == 1; }));

  // Travels from dev-a's queue through its signalling task and the coordinator to dev-b's peers.
  // It goes in with the receiver's id, dev-b, and must come out with the sender's, dev-a.
  ASSERT_EQ(a.signals.try_send({"dev-b", Signal{"offer", "s1", SessionDescription{"offer", "v=0"}}}),
            rt::TrySend::sent);
  ASSERT_TRUE(eventually([&] { return b.peers->signals().size() == 1; }));
  EXPECT_EQ(b.peers->signals()[0].first, "dev-a");
  EXPECT_EQ(b.peers->signals()[0].second.sdp->sdp, "v=0");

  // A loaded machine can drop and redial dev-b's link before this, which the
  // coordinator announces as a departure too: dev-b may be forgotten more
  // than once, but nobody else is.
  coordinator.announce_gone("dev-b");
  ASSERT_TRUE(eventually([&] { return !a.peers->forgotten().empty(); }));
  for (const auto& device : a.peers->forgotten()) EXPECT_EQ(device, "dev-b");
  // Checked without waiting, right after the departure was recorded, so the device's services must
  // leave the catalog before `forget_device` is called.
  EXPECT_TRUE(a.catalog->snapshot().services.empty());
}

TEST_F(CoordinatorFake, ABinaryMessageCostsTheConnectionWhichComesBackAfterThreeSeconds) {
  auto a = start("dev-a");
  ASSERT_TRUE(eventually([&] { return coordinator.connected("dev-a"); }));
  coordinator.send("dev-a", "binary", true);
  ASSERT_TRUE(eventually([&] { return a.peers->close_alls == 1; }));
  // Taken once the test has seen the cleanup, a little after it really happened. The measured gap
  // can thus be slightly under three seconds, which is why the bound is 2900 ms.
  const auto cleaned = std::chrono::steady_clock::now();
  // The first upgrade stays in the list, so a size of 2 means one redial.
  ASSERT_TRUE(eventually([&] { return coordinator.upgrades().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - cleaned, 2900ms);
}

TEST_F(CoordinatorFake, AWrongTokenIsRefused) {
  auto a = start("dev-a", "tok-wrong");
  // A refused dial goes through the same cleanup as a lost connection, although this device was
  // never connected.
  ASSERT_TRUE(eventually([&] { return a.peers->close_alls == 1; }));
  EXPECT_FALSE(coordinator.connected("dev-a"));
  // The coordinator lists refused upgrades too, so the token it turned down can be read here.
  EXPECT_EQ(coordinator.upgrades().at(0).second, "Bearer tok-wrong");
}

}  // namespace
}  // namespace tessarin::engine::previews

namespace tessarin::engine::previews {
namespace {

// A sign-in whose organisation the test switches; every switch moves the
// credentials watch, as a sign-in, switch or sign-out does.
class SwitchingSignIn final : public rpc::device_room::AccessTokenSource {
public:
  // The token is the same for every organisation, so the organisation alone decides where the link
  // goes.
  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override { co_return "tok-preview"; }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }
  void switch_to(std::string org) {
    {
      // The organisation is set before the watch moves, so whoever the watch wakes already reads
      // the new one. The inner block frees the mutex first, so a woken reader needn't wait for it
      // in `org()`.
      std::lock_guard lock(mutex_);
      org_ = std::move(org);
    }
    changes_.modify([](std::uint64_t& n) { ++n; });
  }
  // Moves the watch without touching the organisation. A listener gets the same signal as for a
  // switch and has to compare the organisation to tell them apart.
  void refresh() { changes_.modify([](std::uint64_t& n) { ++n; }); }
  std::string org() const {
    std::lock_guard lock(mutex_);
    return org_;
  }

private:
  mutable std::mutex mutex_;
  // Empty means signed out, which is also how the test starts.
  std::string org_;
  rt::WatchSender<std::uint64_t> changes_{0};
};

TEST_F(CoordinatorFake, TheLinkFollowsTheSignedInUsersOrganisation) {
  auto sign_in = std::make_shared<SwitchingSignIn>();
  auto catalog = *PreviewCatalog::open(dir.path() / "dev-a.json", "dev-a", "dev-a");
  auto queue = rt::channel<QueuedSignal>(signal_queue_len);
  // `current_org` takes precedence over the fixed `org_id`: while it gives an empty string nothing
  // is dialled, although `org_id` is set. The lambda's copy of the pointer keeps the sign-in alive
  // for the task.
  CoordinatorSettings settings{.base_url = coordinator.base(),
                               .org_id = "org-of-the-profile",
                               .token_source = sign_in,
                               .current_org = [sign_in] { return sign_in->org(); }};
  (void)tasks.spawn(runtime.executor(), run_preview_signaling({.settings = std::move(settings),
                                                               .catalog = catalog,
                                                               .peers = std::make_shared<RecordingPeers>(),
                                                               .signals = std::move(queue.receiver),
                                                               .shutdown = stop.child(),
                                                               .clock = rt::system_clock()}));
  // Signed out: no dial at all, however long.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(coordinator.upgrades().empty());

  sign_in->switch_to(coordinator.org());
  ASSERT_TRUE(eventually([&] { return coordinator.connected("dev-a"); }, 10s));
  // A token refresh keeps the connection.
  sign_in->refresh();
  // Leaves time for an unwanted reconnect to show. The upgrade count must still be 1, since a
  // quick drop and redial would look connected again.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(coordinator.connected("dev-a"));
  EXPECT_EQ(coordinator.upgrades().size(), 1u);

  // Another organisation: this connection ends and the next one goes there.
  sign_in->switch_to("org-2");
  ASSERT_TRUE(eventually([&] { return !coordinator.connected("dev-a"); }, 10s));
  // At least two, not exactly two, as the link may have dialled again by the time this is checked.
  // Index 1 is the first dial after the switch.
  ASSERT_TRUE(eventually([&] { return coordinator.upgrades().size() >= 2; }, 10s));
  EXPECT_EQ(coordinator.upgrades()[1].first, "/preview/org-2/ws?device=dev-a");

  // Signed out again: no further dial.
  sign_in->switch_to("");
  // Longer than the three-second reconnect delay, so a dial already under way gets counted in
  // `dialled`. The second sleep covers another full delay, in which the count must not grow.
  std::this_thread::sleep_for(4s);
  const auto dialled = coordinator.upgrades().size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(coordinator.upgrades().size(), dialled);
}

}  // namespace
}  // namespace tessarin::engine::previews
