// The connection of this device to its paired hosts on the simulated
// clock, against a host engine in process: states and back-off, the order
// of addresses and what a connection records, the mirror of the host's
// rows (its own only, the 20-second refresh, the end grace) and a host
// that revokes this device.
#include <gtest/gtest.h>

#include "engine/dispatch/method_table.hpp"
#include "engine/remote_peers/host_connection.hpp"
#include "engine/remote_peers/remote_peers.hpp"
#include "fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using namespace std::chrono_literals;
using testing::Dials;
using testing::known_host;

// Every step is applied first and delay() read after it, so each list holds the delay in force
// once that step is done. In "wwwwwwww" the first wait gives 2, so a fresh Backoff starts at 1
// second; the doubling reaches 32 and the next value, 64, is held at 60. In "rwwdw" two waits
// leave the 300 alone, the dial puts the delay back to 1, and the last wait doubles it to 2.
TEST(Backoff, DelaysDoubleToSixtyAndTheLongOnesStay) {
  struct Case {
    std::string steps;  // d: dialled, w: waited, i: identity failed, r: refused
    std::vector<int> delays;  // the delay after each step, in seconds
  };
  const std::vector<Case> cases = {
      {"wwwwwwww", {2, 4, 8, 16, 32, 60, 60, 60}},
      {"rwwdw", {300, 300, 300, 1, 2}},
      {"iwwd", {60, 60, 60, 1}},
      {"wwwd", {2, 4, 8, 1}},
  };
  for (const auto& c : cases) {
    Backoff b;
    std::vector<int> got;
    for (char s : c.steps) {
      if (s == 'd') b.dialled();
      if (s == 'w') b.waited();
      if (s == 'i') b.identity_failed();
      if (s == 'r') b.refused();
      got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.delay()).count()));
    }
    EXPECT_EQ(got, c.delays) << c.steps;
  }
}

// Runs one RemotePeers against a host engine in process, with its host store in a temporary
// directory. A test sets the engine's rows and the dial failures before open(), because open()
// already carries out the first attempt.
struct HostConnection : test::SimulatedRuntime {
  test::LogCapture& log = test::LogCapture::instance("info");
  test::TempDir dir;
  Dials dials;
  std::shared_ptr<testing::FakeHostEngine> engine = std::make_shared<testing::FakeHostEngine>("host-a");
  std::shared_ptr<RemotePeers> peers;
  // Read before open() and before any time is passed, so the first dial counts as second 0.
  rt::Instant t0 = clock.now();

  // The host file has to be written before RemotePeers::open, which is given the directory it lies
  // in. The dialer gets its engine first as well, since connections start inside this call.
  void open(std::vector<remote::KnownHost> hosts) {
    log.clear();
    testing::write_hosts(dir.path(), std::move(hosts));
    dials.host = engine;
    peers = RemotePeers::open(PeersConfig{.data_dir = dir.path(),
                                          .device_id = "device-b",
                                          .device_name = "Laptop",
                                          .platform = "linux",
                                          .executor = ex,
                                          .clock = clock,
                                          .dial = dials.dialer(clock, ex)});
    peers->start_paired_host_connections();
    // Runs the first attempt to its result with the clock standing still, so tests can read a
    // state straight after open().
    runtime.run_ready();
  }
  void TearDown() override {
    // Stopping needs the runtime to run, so it is done here while every member is still alive. The
    // check covers a test that ended before open() had set peers.
    if (peers) (void)rt::block_on(runtime, peers->stop());
  }
  // Advances in whole seconds, so a retry that falls due on the way runs at its own second and its
  // next wait counts from there. A part of a second is rounded up: 1500 ms makes two steps.
  void pass(rt::Duration d) {
    for (auto left = d; left > rt::Duration::zero(); left -= 1s) clock.advance(1s);
  }
  // Takes a new snapshot on each call, so a result shows the state at that moment and does not
  // follow later changes. An id without an entry gives nullopt.
  std::optional<api::PairedHostView> line(std::string_view id = "host-a") {
    for (auto& l : peers->host_entries_snapshot())
      if (l.id == id) return l;
    return std::nullopt;
  }
  // The seconds from t0 to each attempt, in the order dialled, cut down to whole seconds.
  std::vector<long> dial_seconds() {
    std::vector<long> out;
    for (auto& a : dials.attempts) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(a.at - t0).count());
    return out;
  }
  json::Array views_chats() { return peers->watch_views().get().chats; }
};

TEST_F(HostConnection, AnUnreachableHostIsOfflineAndRetriedOnTheBackoff) {
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  open({known_host("host-a", {"10.0.0.1:28655"})});
  EXPECT_EQ(line()->state, "offline");
  EXPECT_EQ(line()->error, "websocket: Connection refused");
  pass(200s);
  // The waits of 1, 2, 4, 8, 16, 32, 60 and 60 seconds add up to these times: 0+1=1, 1+2=3, 3+4=7
  // and so on to 123+60=183. The next dial would be at 243, after the 200 seconds passed here.
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
}

TEST_F(HostConnection, AHostThatClosesTheDialIsRefusedAndWaitsFiveMinutes) {
  dials.every_failure = remote::RemoteError::of(remote::RemoteErrorKind::Closed);
  open({known_host("host-a", {"10.0.0.1:28655"})});
  EXPECT_EQ(line()->state, "refused");
  EXPECT_EQ(line()->error, "The computer closed the connection. It may have removed this one.");
  // Later failures of another kind keep the long wait.
  pass(299s);
  // One second short of the 300, so only the dial made in open() has happened.
  EXPECT_EQ(dials.attempts.size(), 1u);
  // Changed before the last second passes, because the dial due at 300 reads it.
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  pass(1s);
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 300}));
  EXPECT_EQ(line()->state, "offline");
  pass(300s);
  // The state has gone from refused to offline, yet the gap is again 300 seconds and not the 1
  // second of a fresh back-off.
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 300, 600}));
}

TEST_F(HostConnection, AWakeEndsTheWaitAtOnce) {
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  open({known_host("host-a", {"10.0.0.1:28655"})});
  pass(1s);
  ASSERT_EQ(dials.attempts.size(), 2u);
  {
    // The entries are read under the state mutex. The inner block lets go of it before run_ready()
    // gives the connection its turn.
    std::lock_guard lock(peers->state_mutex());
    peers->entries_locked().at("host-a").wake->notify_one();
  }
  runtime.run_ready();
  // The dial at second 1 failed and left a wait of 2 seconds. The third attempt bears the same
  // second as the second one, so the wake caused it and not the timer.
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 1, 1}));
}

TEST_F(HostConnection, RevokedAndUnknownHostsAreNeverDialled) {
  open({known_host("host-a", {"10.0.0.1:28655"}, true)});
  pass(10s);
  EXPECT_TRUE(dials.attempts.empty());
  EXPECT_EQ(line()->state, "revoked");
  // Starting a connection for an id that is not stored neither dials nor adds an entry, which the
  // empty line() below shows.
  peers->start_host_connection("host-gone");
  pass(10s);
  EXPECT_TRUE(dials.attempts.empty());
  EXPECT_FALSE(line("host-gone"));
}

TEST_F(HostConnection, TheAddressThatWorkedGoesFirstAndTransportFailuresMoveOn) {
  // Only a and b fail; c is the first address the dialer lets through.
  for (auto a : {"a:1", "b:1"}) dials.failures[a] = remote::RemoteError::websocket("Connection refused");
  open({known_host("host-a", {"a:1", "b:1", "c:1", "d:1", "e:1"})});
  ASSERT_EQ(line()->state, "connected");
  EXPECT_EQ(line()->address, "c:1");
  auto stored = testing::read_hosts(dir.path());
  // The address that worked moves to the front and the others keep their order. d and e were not
  // needed, but they must stay in the stored list.
  EXPECT_EQ(stored.at(0).addrs, (std::vector<std::string>{"c:1", "a:1", "b:1", "d:1", "e:1"}));
  // The record is kept in seconds while the clock gives milliseconds.
  EXPECT_EQ(stored.at(0).last_connected_at, clock.wall_ms() / 1000);
}

TEST_F(HostConnection, AFailureOtherThanTransportStopsTheAttempt) {
  // b:1 has no failure set, so trying it would have connected. The single attempt and the offline
  // state show that the list was left after a:1.
  dials.failures["a:1"] = remote::RemoteError::noise("decrypt failed");
  open({known_host("host-a", {"a:1", "b:1"})});
  EXPECT_EQ(dials.attempts.size(), 1u);
  EXPECT_EQ(line()->state, "offline");
  EXPECT_EQ(line()->error, "noise: decrypt failed");
}

TEST_F(HostConnection, TheMirrorKeepsOnlyTheHostsOwnRowsAndRefreshesItsDevice) {
  // Set before open(), since the connection reads its first rows there. c2 belongs to another
  // device and must be left out; c3 is archived but belongs to the host and must stay.
  engine->initial("WatchChats",
                  R"([{"id":"c1","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"},
                      {"id":"c2","deviceId":"phone","archived":false,"createdAt":"2026-01-01T00:00:00Z"},
                      {"id":"c3","deviceId":"host-a","archived":true,"createdAt":"2026-01-01T00:00:00Z"}])");
  engine->initial("WatchSessions",
                  R"([{"chatId":"c1","deviceId":"host-a","status":"working","updatedAt":"2026-01-01T00:00:00Z","runningSubagents":0}])");
  open({known_host("host-a", {"a:1"})});
  ASSERT_EQ(line()->state, "connected");
  EXPECT_FALSE(line()->error);
  auto chats = views_chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].find("id")->as_string(), "c1");
  EXPECT_EQ(chats[1].find("id")->as_string(), "c3");
  EXPECT_EQ(peers->chat_host("c3"), "host-a");
  EXPECT_FALSE(peers->chat_host("c2"));

  // The device row stands for the host, from its record and EngineInfo.
  auto device = peers->watch_views().get().devices.at(0);
  EXPECT_EQ(json::write(*device.find("capabilities")), R"(["terminals","direct-link-host"])");
  EXPECT_EQ(device.find("platform")->as_string(), "unknown");
  EXPECT_EQ(device.find("name")->as_string(), "Office");
  // Kept as text, so it can be compared after the device row has been replaced.
  const auto seen = json::write(*device.find("lastSeenAt"));
  pass(20s);
  EXPECT_NE(json::write(*peers->watch_views().get().devices.at(0).find("lastSeenAt")), seen);

  // An unreadable element drops the whole item; an empty array empties.
  engine->feed("WatchChats", R"([{"id":"c9","deviceId":"host-a"}])");
  runtime.run_ready();
  EXPECT_EQ(views_chats().size(), 2u);
  // An empty array is a readable item and does replace the rows. The link stays up through both
  // items, as the live client below shows.
  engine->feed("WatchChats", "[]");
  runtime.run_ready();
  EXPECT_TRUE(views_chats().empty());
  EXPECT_TRUE(peers->live_client("host-a"));
}

TEST_F(HostConnection, AHostWithAnotherIdIsNeverConnectedAndIsTriedAgainAfterASecond) {
  engine->answered_id = "someone-else";
  open({known_host("host-a", {"a:1"})});
  // The wrong id leaves the host at connecting, not offline or refused, and the next dial comes
  // after 1 second. Both attempts write the log line, hence two.
  EXPECT_EQ(line()->state, "connecting");
  pass(1s);
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 1}));
  EXPECT_EQ(log.lines_with("remote: paired host answered with another device id").size(), 2u);
  EXPECT_EQ(line()->state, "connecting");
}

TEST_F(HostConnection, AnEngineWithoutEngineInfoIsStillMirrored) {
  engine->engine_info_known = false;
  open({known_host("host-a", {"a:1"})});
  EXPECT_EQ(line()->state, "connected");
}

TEST_F(HostConnection, AClosedWatchEndsTheLinkAfterTheGraceAndKeepsChatsButNotSessions) {
  engine->initial("WatchChats", R"([{"id":"c1","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"}])");
  engine->initial("WatchSessions",
                  R"([{"chatId":"c1","deviceId":"host-a","status":"idle","updatedAt":"2026-01-01T00:00:00Z","runningSubagents":0}])");
  open({known_host("host-a", {"a:1"})});
  ASSERT_EQ(line()->state, "connected");
  ASSERT_EQ(peers->watch_views().get().sessions.size(), 1u);
  // One ended watch is enough to bring the link down; the other watches are left open.
  engine->end_watches("WatchSpaces");
  runtime.run_ready();
  EXPECT_EQ(line()->state, "connected");
  // The link is still up right after the watch ends and down two seconds later, with no new dial
  // yet. The redial comes within one more second, the first step of the back-off.
  pass(2s);
  EXPECT_EQ(line()->state, "offline");
  EXPECT_EQ(views_chats().size(), 1u);
  EXPECT_TRUE(peers->watch_views().get().sessions.empty());
  EXPECT_EQ(dials.attempts.size(), 1u);
  pass(1s);
  EXPECT_EQ(dials.attempts.size(), 2u);
  EXPECT_EQ(line()->state, "connected");
}

TEST_F(HostConnection, TheLinksEndLeavesTheHostOfflineWithItsChats) {
  engine->initial("WatchChats", R"([{"id":"c1","deviceId":"host-a","archived":false,"createdAt":"2026-01-01T00:00:00Z"}])");
  engine->initial("WatchSessions",
                  R"([{"chatId":"c1","deviceId":"host-a","status":"idle","updatedAt":"2026-01-01T00:00:00Z","runningSubagents":0}])");
  open({known_host("host-a", {"a:1"})});
  // Set only after the first connection succeeded, so the link's end is followed by failing dials
  // and the host cannot come straight back.
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  dials.ends.at(0).send(remote::LinkEnd(remote::LinkSilent{}));
  runtime.run_ready();
  // An end reported by the link itself takes effect without any time passing, unlike the ended
  // watch in the test before.
  EXPECT_EQ(line()->state, "offline");
  EXPECT_FALSE(line()->address);
  EXPECT_EQ(views_chats().size(), 1u);
  EXPECT_TRUE(peers->watch_views().get().sessions.empty());
  EXPECT_FALSE(peers->live_client("host-a"));
  pass(1s);
  EXPECT_EQ(dial_seconds(), (std::vector<long>{0, 1}));
}

TEST_F(HostConnection, AHostThatRevokesThisDeviceIsStoredRevokedAndNotDialledAgain) {
  open({known_host("host-a", {"a:1"})});
  ASSERT_EQ(line()->state, "connected");
  dials.ends.at(0).send(remote::LinkEnd(remote::LinkRevoked{}));
  runtime.run_ready();
  EXPECT_EQ(line()->state, "revoked");
  EXPECT_FALSE(line()->error);
  EXPECT_TRUE(testing::read_hosts(dir.path()).at(0).revoked);
  // Longer than the 300 seconds a refused host waits, so a slow retry would have shown up as a
  // second attempt.
  pass(400s);
  EXPECT_EQ(dials.attempts.size(), 1u);
  EXPECT_EQ(dispatch::call_failure(peers->unreachable_error("host-a")).text(), "transport: Office no longer accepts this computer");
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
