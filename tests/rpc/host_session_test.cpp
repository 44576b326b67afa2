// The device-room host session on simulated time: its reconnect back-off,
// the signed-out cycle, credential changes while connected, and the wake and
// reachable signals. The runtime has no worker threads: the test thread runs
// it, so the host moves only when the test lets it, and real loopback I/O
// (a refused port, the fake relay) is polled until the host reaches the
// point the test waits for.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/device_room/host.hpp"
#include "fake_relay.hpp"
#include "support.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::rpc::device_room {
namespace {

using namespace std::chrono_literals;

// Answers with a token or "signed out", and remembers when it was asked.
struct RecordingTokens final : AccessTokenSource {
  explicit RecordingTokens(const rt::Clock& c) : clock(c) {}
  const rt::Clock& clock;
  rt::WatchSender<std::uint64_t> changes{0};
  std::mutex mutex;
  bool signed_out = false;
  std::vector<rt::Instant> asked;

  rt::Awaitable<std::expected<std::string, AccessTokenError>> access_token() override {
    std::lock_guard lock(mutex);
    asked.push_back(clock.now());
    if (signed_out) co_return std::unexpected(AccessTokenError::signed_out());
    co_return std::string("token");
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes.subscribe(); }

  std::size_t times_asked() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  rt::Instant last_asked() {
    std::lock_guard lock(mutex);
    return asked.back();
  }
  void set_signed_out(bool value) {
    std::lock_guard lock(mutex);
    signed_out = value;
  }
  void credentials_changed() { changes.send(changes.get() + 1); }
};

// A port on 127.0.0.1 where nothing listens: every dial is refused at once.
std::uint16_t refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

constexpr rt::Duration jitter = 7ms;

struct HostSession : test::SimulatedRuntime {
  std::shared_ptr<RecordingTokens> tokens = std::make_shared<RecordingTokens>(clock);
  std::atomic<int> waits{0};  // back-off waits begun (each takes one jitter)
  rt::JoinHandle<void> host;

  void start(std::string relay_base) {
    host = rt::spawn(runtime.executor(),
                     run_host({.relay_base = std::move(relay_base),
                               .device_id = "dev",
                               .tokens = tokens,
                               .handler = std::make_shared<testing::TestHandler>(),
                               .nudge_sink = [](std::string_view) { return true; },
                               .clock = clock,
                               .jitter = [this] {
                                 ++waits;
                                 return jitter;
                               }}));
  }
  void TearDown() override {
    if (host) {
      host.abort();
      (void)rt::block_on(runtime, host.join());
    }
  }

  // Runs the runtime until `condition` holds (loopback I/O needs a moment).
  template <class F>
  bool run_until(F condition) {
    for (int i = 0; i < 2000; ++i) {
      runtime.run_ready();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
  bool wait_begins(int n) {
    return run_until([&] { return waits == n; });
  }

  // The host is in back-off wait number `n`: it asks for the token again
  // exactly `backoff` (plus the jitter) later, not a millisecond sooner.
  void expect_wait(rt::Duration backoff) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()) + " ms");
    const auto asked = tokens->times_asked();
    const auto began = clock.now();
    clock.advance(backoff + jitter - 1ms);
    EXPECT_EQ(tokens->times_asked(), asked) << "asked for the token before the back-off ran out";
    clock.advance(1ms);
    ASSERT_EQ(tokens->times_asked(), asked + 1);
    EXPECT_EQ(tokens->last_asked(), began + backoff + jitter);
  }
};

TEST_F(HostSession, FailedDialsBackOffFromHalfASecondDoublingUpToFiveSeconds) {
  start("http://127.0.0.1:" + std::to_string(refused_port()));
  ASSERT_TRUE(wait_begins(1));
  EXPECT_EQ(tokens->times_asked(), 1u);
  int n = 1;
  for (auto backoff : {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
    expect_wait(backoff);
    ASSERT_TRUE(wait_begins(++n)) << "the dial after the wait failed and a new wait began";
  }
}

// Accepts TCP connections into its backlog and never answers: a dial to it
// hangs until its own 20-second limit, so the test decides when it fails.
struct SilentListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

TEST_F(HostSession, WakeAndReachableCutTheWaitShortButAnEarlierReachableDoesNot) {
  SilentListener silent;
  start(silent.url());
  // The dial under way fails when its limit passes; the next wait begins.
  auto dial_times_out = [&](int wait) {
    ASSERT_EQ(clock.pending_timers(), 1u) << "the dial's limit";
    clock.advance(20s);
    ASSERT_TRUE(wait_begins(wait));
  };
  ASSERT_TRUE(run_until([&] { return tokens->times_asked() == 1 && clock.pending_timers() == 1; }));
  dial_times_out(1);
  expect_wait(500ms);
  dial_times_out(2);  // now waiting 1 s

  // A wake ends the wait at once and resets the back-off: the failure that
  // follows waits 0.5 s again, not 2 s.
  const auto woke_at = clock.now();
  rt::announce_resumed_from_suspend();
  ASSERT_TRUE(run_until([&] { return tokens->times_asked() == 3; }));
  EXPECT_EQ(tokens->last_asked(), woke_at);
  dial_times_out(3);
  expect_wait(500ms);

  // A reachable signal that arrives while the dial is under way (its own
  // successful dial would send one) is dropped before the next wait.
  rt::announce_network_reachable();
  dial_times_out(4);
  expect_wait(1000ms);
  dial_times_out(5);  // waiting 2 s

  // One during the wait ends it and resets the back-off.
  const auto reachable_at = clock.now();
  rt::announce_network_reachable();
  ASSERT_TRUE(run_until([&] { return tokens->times_asked() == 6; }));
  EXPECT_EQ(tokens->last_asked(), reachable_at);
  dial_times_out(6);
  expect_wait(500ms);
}

TEST_F(HostSession, SignedOutItAsksEveryFiveSecondsWithoutDialingUntilTheCredentialsChange) {
  testing::FakeRelay relay(runtime);
  tokens->set_signed_out(true);
  start(relay.base_url());
  ASSERT_TRUE(wait_begins(1));
  expect_wait(5s);
  ASSERT_TRUE(wait_begins(2));
  expect_wait(5s);
  ASSERT_TRUE(wait_begins(3));
  EXPECT_TRUE(relay.targets().empty()) << "no dial while signed out";

  clock.advance(2s);
  const auto changed_at = clock.now();
  tokens->set_signed_out(false);
  tokens->credentials_changed();
  ASSERT_TRUE(run_until([&] { return relay.hosts() == 1; }));
  EXPECT_EQ(tokens->last_asked(), changed_at) << "the change ends the wait at once";
  EXPECT_EQ(relay.targets().size(), 1u);
}

TEST_F(HostSession, ACredentialChangeKeepsTheRoomUnlessItSignsOut) {
  testing::FakeRelay relay(runtime);
  start(relay.base_url());
  ASSERT_TRUE(run_until([&] { return relay.hosts() == 1; }));
  EXPECT_EQ(tokens->times_asked(), 1u);

  // Still signed in: the token is asked again and the same room stays.
  tokens->credentials_changed();
  ASSERT_TRUE(run_until([&] { return tokens->times_asked() == 2; }));
  for (int i = 0; i < 20; ++i) runtime.run_ready();
  EXPECT_EQ(relay.targets().size(), 1u);
  EXPECT_EQ(relay.hosts(), 1u);
  EXPECT_EQ(waits, 0);

  // Signed out: the room is left, as a connection that ended without error
  // (the next token request comes 250 ms later), then the signed-out cycle.
  tokens->set_signed_out(true);
  tokens->credentials_changed();
  ASSERT_TRUE(run_until([&] { return relay.hosts() == 0 && waits == 1; }));
  EXPECT_EQ(tokens->times_asked(), 3u);
  expect_wait(250ms);
  ASSERT_TRUE(wait_begins(2));
  expect_wait(5s);
  EXPECT_EQ(relay.targets().size(), 1u) << "no dial while signed out";
}

}  // namespace
}  // namespace tessarin::rpc::device_room
