// Device rooms: the client link's echo watchdog and the dial cool-downs on
// simulated time, and calls and streams between a host session and a dialled
// link through a fake relay on loopback.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/device_room/client_link.hpp"
#include "rpc/device_room/frame.hpp"
#include "rpc/device_room/host.hpp"
#include "rpc/device_room/peer_links.hpp"
#include "fake_relay.hpp"
#include "support.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::rpc::device_room {
namespace {

using namespace std::chrono_literals;

using rpc::testing::eventually;

// ---- the link loop on simulated time; the test plays the host ----

struct LinkLoop : test::SimulatedRuntime {
  // `out` and `in` are the relay side of the loop, `from_client` and `to_client` the side of the
  // RPC client. The tests send with try_send and read late, so the queues need room: five minutes
  // of unread probes at one per ten seconds are 30 frames.
  rt::Channel<std::string> out = rt::channel<std::string>(64);
  rt::Channel<std::string> in = rt::channel<std::string>(64);
  rt::Channel<std::string> from_client = rt::channel<std::string>(64);
  rt::Channel<std::string> to_client = rt::channel<std::string>(64);
  rt::JoinHandle<std::string> loop;

  void SetUp() override {
    loop = rt::spawn(runtime.executor(), run_link_loop(out.sender, std::move(in.receiver), std::move(from_client.receiver),
                                                       to_client.sender, clock));
    // The fixture lets go of its own senders for the two channels the loop writes to. Otherwise
    // they would stay open after the loop has ended, and a test waiting on them would hang instead
    // of seeing the end.
    out.sender.reset();
    to_client.sender.reset();
    // Runs the loop to its first wait. It sends a probe on the way, so each test starts with one
    // echo frame in `out`.
    runtime.run_ready();
  }
  // Returns after the loop has had its turn with the frame, so a test can check the effect or move
  // the clock straight away.
  void host_sends(const DeviceFrameHeader& header, std::string_view payload) {
    ASSERT_EQ(in.sender.try_send(*encode_frame(header, payload)), rt::TrySend::sent);
    runtime.run_ready();
  }
  // Empties the queue without waiting, so a second call gives just the frames sent since the
  // first.
  std::vector<DeviceFrame> sent() {
    std::vector<DeviceFrame> frames;
    while (auto bytes = out.receiver.try_recv()) frames.push_back(*decode_frame(*bytes));
    return frames;
  }
  // Blocks until the loop ends, so call it only when something has already made it end. An aborted
  // loop has no reason of its own and gives the placeholder.
  std::string reason() { return rt::block_on(runtime, loop.join()).value_or("<aborted>"); }
};

TEST_F(LinkLoop, ProbesEveryTenSecondsAndWithoutAnEchoNeverGivesUp) {
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header, (DeviceFrameHeader{"echo", "echo", {}, {}}));
  // Nine seconds bring nothing and the tenth brings one probe, which pins the interval from both
  // sides.
  clock.advance(9s);
  EXPECT_TRUE(sent().empty());
  clock.advance(1s);
  EXPECT_EQ(sent().size(), 1u);
  clock.advance(5min);
  EXPECT_FALSE(loop.is_finished()) << "no watchdog before the host's first echo";
  loop.abort();
}

// The echo at 0 s arms the watchdog and the rpc frame at 19 s restarts its count. At 38 s the
// silence is 19 s and the link lives; at 39 s it is 20 s and the link ends.
TEST_F(LinkLoop, OnceArmedTwentySilentSecondsEndTheLink) {
  host_sends({"echo", "echo", "c", {}}, "");
  clock.advance(19s);
  host_sends({"rpc", "rpc", "c", {}}, R"({"id":1,"ok":1})");  // traffic counts as a sign of life
  EXPECT_EQ(rt::block_on(runtime, to_client.receiver.recv()).value(), R"({"id":1,"ok":1})");
  clock.advance(19s);
  EXPECT_FALSE(loop.is_finished());
  clock.advance(1s);
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(reason(), "host echo silent");
}

TEST_F(LinkLoop, ClientTextsLeaveAsRpcFramesAndOtherKindsAreIgnored) {
  (void)sent();
  ASSERT_EQ(from_client.sender.try_send(R"({"id":1,"method":"X"})"), rt::TrySend::sent);
  runtime.run_ready();
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (DeviceFrameHeader{"rpc", "rpc", {}, {}}));
  EXPECT_EQ(frames[0].payload, R"({"id":1,"method":"X"})");
  // Neither this frame nor the next reaches the client: the first text that `to_client` yields
  // below is the rpc payload sent after them.
  host_sends({"c1", "nudge", {}, {}}, R"({"chatId":"c1"})");
  host_sends({"relay", "relay", {}, {}}, "{}");
  EXPECT_FALSE(loop.is_finished());
  // The byte 0xff is not valid UTF-8. It is replaced by U+FFFD (ef bf bd) and the rest of the text
  // is passed on, so a bad byte does not end the link.
  host_sends({"rpc", "rpc", {}, {}}, "\xff{}");
  EXPECT_EQ(rt::block_on(runtime, to_client.receiver.recv()).value(), "\xef\xbf\xbd{}");
  // This was the last sender on the client's side, so the loop sees its input end and finishes
  // with "closed".
  from_client.sender.reset();
  runtime.run_ready();
  EXPECT_EQ(reason(), "closed");
}

TEST_F(LinkLoop, RelayErrorsEndTheLinkWithTheirText) {
  host_sends({"relay", std::string(kind_relay), {}, {}}, R"({"error":"room closed"})");
  EXPECT_EQ(reason(), "room closed");
}

// With no error text to be read from the payload, the loop still ends, under a fixed reason.
TEST_F(LinkLoop, AnUnreadableRelayErrorEndsWithRelayError) {
  host_sends({"relay", std::string(kind_relay), {}, {}}, "not json");
  EXPECT_EQ(reason(), "relay error");
}

// ---- cool-downs on simulated time ----

struct StaticTokens final : AccessTokenSource {
  rt::WatchSender<std::uint64_t> changes{0};
  // The space, "&" and "=" would break the room's query if sent raw; the relay must see
  // tok%20en%26x%3D1.
  std::string token = "tok en&x=1";
  rt::Awaitable<std::expected<std::string, AccessTokenError>> access_token() override { co_return token; }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes.subscribe(); }
};

// What the engine sends to prove a fresh link: its harness list, marked as
// the readiness probe.
json::Value readiness_probe() {
  json::Object probe;
  probe.set("readinessProbe", true);
  return probe;
}

TEST(PeerCooldowns, DoubleFromFiveSecondsUpToAMinuteAndRestartAfterTenMinutes) {
  // No worker threads are needed: the test makes plain calls on the table and starts no dial, so
  // the relay address is not contacted.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0}};
  rt::SimClock clock;
  auto links = PeerLinks::create(runtime.executor(), {.relay_base = "http://127.0.0.1:1",
                                                      .tokens = std::make_shared<StaticTokens>(),
                                                      .clock = clock});
  // Each failure comes at the moment the previous wait runs out, so the gaps are at most 60 s and
  // the series goes on: 5, 10, 20, 40, then 60 in place of 80. A wait that has just run out reads
  // as nullopt, not as zero.
  for (auto expected : {5s, 10s, 20s, 40s, 60s, 60s}) {
    links->record_failure("d");
    EXPECT_EQ(links->cooldown_remaining("d"), rt::Duration(expected));
    clock.advance(expected);
    EXPECT_EQ(links->cooldown_remaining("d"), std::nullopt);
  }
  // The loop has already moved the clock 60 s past the last failure, so this makes 599 s in all.
  // The 601 s below count from the failure recorded next.
  clock.advance(599s - 60s);
  links->record_failure("d");
  EXPECT_EQ(links->cooldown_remaining("d"), rt::Duration(60s)) << "599 s after the last failure: the series goes on";
  clock.advance(601s);
  links->record_failure("d");
  EXPECT_EQ(links->cooldown_remaining("d"), rt::Duration(5s)) << "601 s after: it starts again";
  links->clear_cooldown("d");
  EXPECT_EQ(links->cooldown_remaining("d"), std::nullopt);
}

// ---- through the fake relay ----

struct ThroughRelay : ::testing::Test {
  // Declared first, so that it is destroyed last, after the relay, the links and the host handle
  // that use it.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  testing::FakeRelay relay{runtime};
  std::shared_ptr<StaticTokens> tokens = std::make_shared<StaticTokens>();
  std::shared_ptr<testing::TestHandler> handler = std::make_shared<testing::TestHandler>();
  rt::JoinHandle<void> host;
  std::shared_ptr<PeerLinks> links;
  // A device id that would change the room's path and query if it were not encoded.
  const std::string device = "dev/1?role=host&x";

  // Not part of SetUp, because one test needs a room without a host. It waits until the relay
  // counts the host, or a dial could arrive before there is anyone to answer it.
  void start_host() {
    host = rt::spawn(runtime.executor(), run_host({.relay_base = relay.base_url(), .device_id = device,
                                                   .tokens = tokens, .handler = handler,
                                                   .nudge_sink = [](std::string_view) { return true; },
                                                   .clock = rt::system_clock(),
                                                   .jitter = [] { return rt::Duration{}; }}));
    ASSERT_TRUE(eventually([&] { return relay.hosts() == 1; }));
  }
  void SetUp() override {
    links = PeerLinks::create(runtime.executor(), {.relay_base = relay.base_url(),
                                                   .tokens = tokens,
                                                   .clock = rt::system_clock(),
                                                   .readiness_method = "ListHarnesses",
                                                   .readiness_params = readiness_probe()});
  }
  void TearDown() override {
    links.reset();
    // The handle is empty in a test that did not start a host, and there is then nothing to abort
    // or join.
    if (host) {
      host.abort();
      (void)rt::block_on(runtime, host.join());
    }
  }
  // The result has two layers: the outer one fails if the task did not finish, the inner one if
  // the dial failed. EXPECT is used because an ASSERT cannot return from a function with a result;
  // callers check for null.
  std::shared_ptr<Client> dial() {
    auto client = rt::block_on(runtime, links->dial_via_device_room(device));
    EXPECT_TRUE(client);
    if (!client || !*client) {
      ADD_FAILURE() << (client ? client->error().text() : client.error().message());
      return nullptr;
    }
    return **client;
  }
};

TEST_F(ThroughRelay, ACallAndStreamsReachTheHostAndComeBack) {
  start_host();
  auto client = dial();
  ASSERT_TRUE(client);
  auto echoed = rt::block_on(runtime, client->call("Echo", json::Value("over the relay")));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, RpcResult<json::Value>(json::Value("over the relay")));

  // The client is a parameter and not a capture, so the coroutine keeps its own copy. Every step
  // is recorded before it is tested, which puts the final error in the list too: two values and
  // the failure make three.
  auto steps = rt::block_on(runtime, [](std::shared_ptr<Client> c) -> rt::Awaitable<std::vector<StreamStep>> {
    std::vector<StreamStep> out;
    json::Object params;
    params.set("n", 2);
    auto s = co_await c->stream("CountThenFail", std::move(params));
    if (!s) co_return out;
    for (;;) {
      auto step = co_await (*s)->next();
      out.push_back(step);
      if (!step || !*step) co_return out;
    }
  }(client));
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[1], StreamStep(json::Value(1)));
  EXPECT_EQ((*steps)[2], StreamStep(rpc_fail(RpcError::message("stream broke"))))
      << "a relayed stream whose peer fails ends with that error";

  // The cached link is reused.
  EXPECT_EQ(dial(), client);

  // Every part of the room address was encoded.
  auto targets = relay.targets();
  // The host's connection is first because start_host waited for it; the client's follows. The
  // client's id is not known to the test, so only the start of its target is compared.
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/device/dev%2F1%3Frole%3Dhost%26x/ws?role=host&token=tok%20en%26x%3D1&nudgeAck=1");
  EXPECT_TRUE(targets[1].starts_with("/device/dev%2F1%3Frole%3Dhost%26x/ws?role=client&connId=")) << targets[1];
}

TEST_F(ThroughRelay, ADeviceWithoutAHostIsTriedThreeTimesThenCoolsDown) {
  rt::SimClock clock;
  // Replaces the fixture's table with one on a simulated clock, so that the pauses between
  // attempts and the cool-down pass without real waiting.
  links = PeerLinks::create(runtime.executor(), {.relay_base = relay.base_url(),
                                                 .tokens = tokens,
                                                 .clock = clock,
                                                 .readiness_method = "ListHarnesses",
                                                 .readiness_params = readiness_probe()});
  auto dial_task = rt::spawn(runtime.executor(), links->dial_via_device_room(device));
  auto started = clock.now();
  // The sockets are real and the pauses simulated, so each round moves the clock 50 ms and then
  // gives the network 2 ms of real time. 400 rounds cover 20 simulated seconds, well beyond the
  // 4.5 s of pauses.
  for (int i = 0; i < 400 && !dial_task.is_finished(); ++i) {
    clock.advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  auto result = rt::block_on(runtime, dial_task.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "transport: peer " + device + ": readiness check failed: connection closed");
  EXPECT_GE(clock.now() - started, rt::Duration(4500ms)) << "pauses of 1.5 s and 3 s between the attempts";
  // One connection for each attempt. The three together count as one failed dial, so the cool-down
  // is the first step of 5 s and the refusal below says "1 failed dials".
  EXPECT_EQ(relay.targets().size(), 3u);
  auto left = links->cooldown_remaining(device);
  ASSERT_TRUE(left);
  EXPECT_LE(*left, rt::Duration(5s));

  // The driving loop above may have moved the clock a step or two past the
  // failure before it saw the task end, so the wait still left is what the
  // refusal names (whole seconds, truncated).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
  // The clock stands still from here on, so the refusal is computed from the same remaining wait
  // as `left`. With 4.95 s left it says 4 s; with less than a second it says 1 s.
  auto refused = rt::block_on(runtime, links->dial_via_device_room(device));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "transport: peer " + device +
                                         ": unreachable (backing off after 1 failed dials; retrying in ~" +
                                         std::to_string(std::max<std::int64_t>(1, seconds)) + "s)");
}

}  // namespace
}  // namespace tessarin::rpc::device_room

namespace tessarin::rpc::device_room {
namespace {

using rpc::testing::eventually;

// ---- the peer link table through the fake relay ----

// A token source whose sign-in the test switches.
struct SwitchableTokens final : AccessTokenSource {
  rt::WatchSender<std::uint64_t> changes{0};
  // Atomic because the test thread writes it while worker threads may be reading it in
  // access_token.
  std::atomic<bool> signed_out{false};
  rt::Awaitable<std::expected<std::string, AccessTokenError>> access_token() override {
    if (signed_out) co_return std::unexpected(AccessTokenError::signed_out());
    co_return std::string("token");
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes.subscribe(); }
  // Only announces a change; the listener then asks for a token again. Set `signed_out` before
  // calling this, or it may still read the old state.
  void credentials_changed() { changes.send(changes.get() + 1); }
};

struct PeerTable : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  testing::FakeRelay relay{runtime};
  std::shared_ptr<SwitchableTokens> tokens = std::make_shared<SwitchableTokens>();
  std::shared_ptr<testing::TestHandler> handler = std::make_shared<testing::TestHandler>();
  // Empty means that no device is offline. The callback given to the table looks here at each
  // call, so a test can set it after SetUp.
  std::function<bool(std::string_view)> is_offline;
  rt::JoinHandle<void> host;
  std::shared_ptr<PeerLinks> links;
  const std::string device = "dev-1";

  void SetUp() override {
    host = rt::spawn(runtime.executor(), run_host({.relay_base = relay.base_url(), .device_id = device,
                                                   .tokens = tokens, .handler = handler,
                                                   .nudge_sink = [](std::string_view) { return true; },
                                                   .clock = rt::system_clock(),
                                                   .jitter = [] { return rt::Duration{}; }}));
    ASSERT_TRUE(eventually([&] { return relay.hosts() == 1; }));
    links = PeerLinks::create(runtime.executor(),
                              {.relay_base = relay.base_url(), .tokens = tokens,
                               .is_offline = [this](std::string_view id) { return is_offline && is_offline(id); },
                               .clock = rt::system_clock(),
                               .readiness_method = "ListHarnesses",
                               .readiness_params = readiness_probe()});
  }
  void TearDown() override {
    links.reset();
    host.abort();
    (void)rt::block_on(runtime, host.join());
  }
  // Folds a task that did not finish into an RpcError, so the tests have a single result to check.
  RpcResult<std::shared_ptr<Client>> dial() {
    auto result = rt::block_on(runtime, links->dial_via_device_room(device));
    if (!result) return rpc_fail(RpcError::message(result.error().message()));
    return std::move(*result);
  }
  // A dial returns the client and not its link, so the link is then fetched from the table.
  std::shared_ptr<PeerLink> dialled_link() {
    auto client = dial();
    EXPECT_TRUE(client) << client.error().text();
    return links->cached_link(device);
  }
};

TEST_F(PeerTable, TwoConcurrentDialsToOneDeviceMakeOneConnection) {
  // Both dials are started before either is joined, so they can overlap. What is compared below is
  // the pointers: the same client, not just an equal one.
  auto first = rt::spawn(runtime.executor(), links->dial_via_device_room(device));
  auto second = rt::spawn(runtime.executor(), links->dial_via_device_room(device));
  auto a = rt::block_on(runtime, first.join());
  auto b = rt::block_on(runtime, second.join());
  ASSERT_TRUE(a && *a) << (a ? a->error().text() : a.error().message());
  ASSERT_TRUE(b && *b) << (b ? b->error().text() : b.error().message());
  EXPECT_EQ(**a, **b) << "the second dial returns the link the first one made";
  EXPECT_EQ(relay.client_conn_ids().size(), 1u);
}

TEST_F(PeerTable, AnOfflineDeviceFailsAtOnceWithoutADialOrACooldown) {
  is_offline = [this](std::string_view id) { return id == device; };
  auto result = dial();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "transport: peer " + device + ": device is offline (no recent presence)");
  // The relay saw no client and no cool-down was recorded, so the device can be dialled as soon as
  // it is back online.
  EXPECT_TRUE(relay.client_conn_ids().empty());
  EXPECT_EQ(links->cooldown_remaining(device), std::nullopt);
}

TEST_F(PeerTable, AClosedLinkIsEvictedButNeverANewerOne) {
  // A caller still holds the old link while the link-failure hook drops it
  // from the table and a new dial replaces it.
  auto old_link = dialled_link();
  ASSERT_TRUE(old_link);
  // Takes the link out of the table without ending it for its holder: `old_link` stays usable
  // until the relay error below closes it.
  links->evict(device);
  EXPECT_EQ(links->cached_link(device), nullptr);
  auto new_link = dialled_link();
  ASSERT_TRUE(new_link);
  ASSERT_NE(new_link, old_link);
  // From here the test holds the newer link weakly, so that the pointer expires once the table and
  // the link's own work let go of it.
  std::weak_ptr<PeerLink> new_weak = new_link;
  new_link.reset();

  auto conns = relay.client_conn_ids();
  ASSERT_EQ(conns.size(), 2u);
  // The ids are in order of connection: conns[0] is the evicted link and conns[1] its replacement.
  ASSERT_TRUE(relay.send_relay_error(conns[0], "room closed"));
  ASSERT_TRUE(eventually([&] { return old_link->is_closed(); }));
  old_link.reset();
  // A round trip over the newer link gives the old one's eviction time to run.
  auto still = new_weak.lock();
  ASSERT_TRUE(still);
  EXPECT_TRUE(rt::block_on(runtime, still->client()->call("Echo", json::Value(1))).value_or(rpc_fail(RpcError::message("aborted"))));
  // This strong pointer has to go first, or it would itself keep the link alive and the next check
  // would prove nothing.
  still.reset();
  EXPECT_FALSE(new_weak.expired()) << "closing the old link left the newer one in the table";
  EXPECT_EQ(links->cached_link(device), new_weak.lock());

  // The newer one, once closed, leaves the table by itself (no lookup).
  ASSERT_TRUE(relay.send_relay_error(conns[1], "room closed"));
  // cached_link is not called here, so the link has to leave the table because it closed and not
  // because a lookup found it closed.
  EXPECT_TRUE(eventually([&] { return new_weak.expired(); }));
}

TEST_F(PeerTable, ResetsFollowWakeReachableAndCredentials) {
  auto resets = rt::spawn(runtime.executor(), PeerLinks::run_resets(links));
  auto link = dialled_link();
  ASSERT_TRUE(link);
  std::weak_ptr<PeerLink> weak = link;
  link.reset();
  // "other" is not dialled; it just carries a cool-down, recorded anew before each event to show
  // whether that event clears it.
  auto cooling = [&] { return links->cooldown_remaining("other").has_value(); };

  // A reachable network forgets the cool-downs and keeps the links.
  links->record_failure("other");
  rt::announce_network_reachable();
  ASSERT_TRUE(eventually([&] { return !cooling(); }));
  EXPECT_EQ(links->cached_link(device), weak.lock());

  // A credential change that still gives a token does the same.
  links->record_failure("other");
  tokens->credentials_changed();
  ASSERT_TRUE(eventually([&] { return !cooling(); }));
  EXPECT_EQ(links->cached_link(device), weak.lock());
  EXPECT_FALSE(links->signed_out());

  // A wake forgets both.
  links->record_failure("other");
  rt::announce_resumed_from_suspend();
  // Waits for both effects together, as the reset runs on another thread and the link may be
  // released a little after the cool-down is cleared.
  ASSERT_TRUE(eventually([&] { return !cooling() && weak.expired(); }));
  EXPECT_EQ(links->cached_link(device), nullptr);

  // Signing out empties both and refuses dials until a token comes back.
  link = dialled_link();
  ASSERT_TRUE(link);
  weak = link;
  link.reset();
  links->record_failure("other");
  // The flag is set before the signal, so the table finds no token when it asks. It then drops
  // links and cool-downs and refuses dials with "not signed in".
  tokens->signed_out = true;
  tokens->credentials_changed();
  ASSERT_TRUE(eventually([&] { return links->signed_out() && !cooling() && weak.expired(); }));
  auto refused = dial();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "transport: not signed in");
  tokens->signed_out = false;
  // The same signal with a token available lifts the refusal; no new table is needed.
  tokens->credentials_changed();
  EXPECT_TRUE(eventually([&] { return !links->signed_out(); }));

  resets.abort();
  (void)rt::block_on(runtime, resets.join());
}

}  // namespace
}  // namespace tessarin::rpc::device_room
