// Paired hosts on the local network, through a browser the test drives:
// which advertisements count, the table's caps and merge, when a sighting
// wakes a host's connection, that the browse runs only while something
// needs it, and a host reached at an address it advertised.
#include <gtest/gtest.h>

#include "engine/remote_peers/host_connection.hpp"
#include "engine/remote_peers/lan_discovery.hpp"
#include "host_methods.hpp"
#include "fake_host.hpp"
#include "remote/keys.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The fingerprint that service() advertises. The wake of a paired host depends on it: the last
// test swaps it for another and expects no dial.
const std::string host_fp = [] {
  remote::Key32 k{};
  k.fill(0x33);
  return remote::fingerprint(k);
}();

// Builds an advertisement that read_advertisement accepts as it is, so a test changes just the
// part it is about. The addresses must be literal ones, because make_address throws on other text.
ResolvedService service(std::string name, std::string id, std::vector<std::string> addrs, std::uint16_t port = 28655) {
  ResolvedService s;
  s.full_name = std::move(name);
  s.port = port;
  for (const auto& a : addrs) s.addresses.push_back(ip::make_address(a));
  s.txt = {{"v", "1"}, {"id", std::move(id)}, {"fp", host_fp}, {"n", "Office"}};
  return s;
}

TEST(LanAdvertisements, OnlyWellFormedAdvertisementsCount) {
  struct Case {
    std::string what;
    std::function<void(ResolvedService&)> change;
    bool counts;
  };
  // Each case alters one thing in a valid advertisement. Spaces around an id are tolerated but one
  // inside it is not, and a fingerprint may be in capitals but needs four groups of hex digits.
  const std::vector<Case> cases = {
      {"as sent", [](ResolvedService&) {}, true},
      {"version 2", [](ResolvedService& s) { s.txt["v"] = "2"; }, false},
      {"port 0", [](ResolvedService& s) { s.port = 0; }, false},
      {"an id with a space", [](ResolvedService& s) { s.txt["id"] = "host a"; }, false},
      {"an id padded with spaces", [](ResolvedService& s) { s.txt["id"] = "  host-a "; }, true},
      {"three fingerprint groups", [](ResolvedService& s) { s.txt["fp"] = "abcd-abcd-abcd"; }, false},
      {"a fingerprint in capitals", [](ResolvedService& s) { s.txt["fp"] = "ABCD-ABCD-ABCD-ABCD"; }, true},
      {"a fingerprint with a g", [](ResolvedService& s) { s.txt["fp"] = "abcd-abcd-abcd-abcg"; }, false},
      {"no fingerprint", [](ResolvedService& s) { s.txt.erase("fp"); }, false},
      {"no address", [](ResolvedService& s) { s.addresses.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change does not carry over into the next.
    auto s = service("a._tessarin._tcp.local", "host-a", {"192.168.1.5"});
    c.change(s);
    EXPECT_EQ(read_advertisement(s).has_value(), c.counts) << c.what;
  }
  // The list comes back with the repeated address dropped, IPv4 before IPv6, and the IPv6 address
  // in brackets so that its port can be told apart. The missing name is replaced by a stock one.
  auto s = service("a", "host-a", {"fe80::1", "192.168.1.9", "192.168.1.5", "192.168.1.5"}, 4000);
  s.txt.erase("n");
  auto seen = read_advertisement(s).value();
  EXPECT_EQ(seen.name, "Computer");
  EXPECT_EQ(seen.addresses, (std::vector<std::string>{"192.168.1.5:4000", "192.168.1.9:4000", "[fe80::1]:4000"}));
  std::vector<std::string> many;
  for (int i = 1; i <= 10; ++i) many.push_back("10.0.0." + std::to_string(i));
  // Ten distinct addresses go in and eight are kept.
  EXPECT_EQ(read_advertisement(service("m", "host-a", many))->addresses.size(), 8u);
}

TEST(LanAdvertisements, TheTableMergesByIdAndHoldsThirtyTwoServices) {
  SeenServices table;
  // apply() tells whether the table changed, so the same service sent twice gives true and then
  // false. Removing a service that is already gone gives false too.
  EXPECT_TRUE(table.apply(service("one", "host-a", {"10.0.0.1"})));
  EXPECT_FALSE(table.apply(service("one", "host-a", {"10.0.0.1"})));  // nothing new
  EXPECT_TRUE(table.apply(service("two", "host-a", {"10.0.0.2"})));
  auto zed = service("three", "host-z", {"10.0.0.3"});
  zed.txt["n"] = "Attic";
  EXPECT_TRUE(table.apply(zed));
  auto hosts = table.hosts();
  // Three services make two hosts, since "one" and "two" share an id and their addresses are
  // joined. The hosts come ordered by name, which puts Attic before Office.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].name, "Attic");
  EXPECT_EQ(hosts[1].addresses, (std::vector<std::string>{"10.0.0.1:28655", "10.0.0.2:28655"}));
  EXPECT_TRUE(table.apply(RemovedService{"two"}));
  EXPECT_FALSE(table.apply(RemovedService{"two"}));
  // "one" and "three" are still in the table, so 42 services are offered in all. Each has its own
  // id, so the number of hosts equals the number of services held.
  for (int i = 0; i < 40; ++i) table.apply(service("s" + std::to_string(i), "h" + std::to_string(i), {"10.1.0.1"}));
  EXPECT_EQ(table.hosts().size(), 32u);
}

TEST(LanAdvertisements, AHostIsWokenForANewListAtMostOnceInFiveSeconds) {
  WakeMemory m;
  // All times below are offsets from this one instant, so the five-second limit is tested without
  // a clock.
  const rt::Instant t{};
  const std::vector<std::string> a{"10.0.0.1:1"}, b{"10.0.0.2:1"}, c{"10.0.0.3:1"};
  EXPECT_FALSE(m.should_wake("h", false, a, t));  // connected, refused or revoked
  EXPECT_FALSE(m.should_wake("h", true, {}, t));
  EXPECT_TRUE(m.should_wake("h", true, a, t));
  // The same list does not wake the host again, however much later it is seen.
  EXPECT_FALSE(m.should_wake("h", true, a, t + 60s));
  // Four seconds after the wake at t is too early for the new list b. The refusal must not record
  // b as handled, or the next line, at exactly five seconds, would fail.
  EXPECT_FALSE(m.should_wake("h", true, b, t + 4s));
  EXPECT_TRUE(m.should_wake("h", true, b, t + 5s));
  // The last wake was at t + 5s, so this time lies before it. The new list c does not wake the
  // host then.
  EXPECT_FALSE(m.should_wake("h", true, c, t));  // the clock went back
  // The memory is kept per id: "h" having been woken does not hold back another host.
  EXPECT_TRUE(m.should_wake("other", true, a, t));
}

// Hands the event callback to the test, which calls emit to play the network. Whether a browse is
// running is read from the lifetime of the handle it returned.
class FakeBrowser final : public LanBrowser {
public:
  // Raised in browse() and lowered when the returned handle is destroyed, so it counts the handles
  // alive now.
  int running = 0;
  int starts = 0;
  // When set, browse() fails with this text and hands out no handle. A test sets it before open().
  std::optional<std::string> refuse;
  std::function<void(BrowseEvent)> emit;

  Result<std::unique_ptr<LanBrowse>> browse(std::function<void(BrowseEvent)> on_event) override {
    if (refuse) return fail(*refuse);
    ++starts;
    ++running;
    emit = std::move(on_event);
    return std::unique_ptr<LanBrowse>(std::make_unique<Running>(this));
  }

private:
  // Holds a plain pointer to the browser, so the browser must outlive every handle. In the fixture
  // it does, as peers is declared after browser and is therefore destroyed first.
  struct Running final : LanBrowse {
    explicit Running(FakeBrowser* b) : b(b) {}
    ~Running() override { --b->running; }
    FakeBrowser* b;
  };
};

struct LanDiscovery : test::SimulatedRuntime {
  test::LogCapture& log = test::LogCapture::instance("info");
  test::TempDir dir;
  testing::Dials dials;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::shared_ptr<RemotePeers> peers;

  void open(std::vector<remote::KnownHost> hosts) {
    log.clear();
    testing::write_hosts(dir.path(), std::move(hosts));
    dials.host = std::make_shared<testing::FakeHostEngine>("host-a");
    peers = RemotePeers::open(PeersConfig{.data_dir = dir.path(),
                                          .device_id = "device-b",
                                          .executor = ex,
                                          .clock = clock,
                                          .dial = dials.dialer(clock, ex),
                                          .browser = browser});
    peers->start_paired_host_connections();
    runtime.run_ready();
  }
  void TearDown() override {
    if (peers) (void)rt::block_on(runtime, peers->stop());
  }
  // Calls the method through the dispatch table and returns its reply stream. The stream stands
  // for the watch: as long as the caller holds it the browse is needed, and resetting it gives
  // that need up.
  rpc::ReplyStreamPtr watch_nearby() {
    auto h = start([&]() { return testing::call_method(peers, std::string("WatchNearbyHosts"), json::Value()); });
    return std::move(std::get<rpc::ReplyStreamPtr>(finish(h).value().value()));
  }
  std::string state() { return peers->host_entries_snapshot().at(0).state; }
  void pass_time(rt::Duration d) {
    for (auto left = d; left > rt::Duration::zero(); left -= 1s) clock.advance(1s);
  }
};

TEST_F(LanDiscovery, TheBrowseRunsOnlyWhileAWatchOrAnUnrevokedHostNeedsIt) {
  open({});
  EXPECT_EQ(browser->running, 0);
  auto first = watch_nearby();
  auto second = watch_nearby();
  // Two watches share a single browse.
  EXPECT_EQ(browser->running, 1);
  browser->emit(service("one", "someone", {"10.0.0.7"}));
  runtime.run_ready();
  ASSERT_EQ(peers->nearby_snapshot().size(), 1u);
  EXPECT_FALSE(peers->nearby_snapshot()[0].paired);
  first.reset();
  EXPECT_EQ(browser->running, 1);
  // The last watch going ends the browse during the reset itself, with no run_ready() in between.
  // The hosts seen so far are cleared with it.
  second.reset();
  EXPECT_EQ(browser->running, 0);
  EXPECT_TRUE(peers->nearby_snapshot().empty());
}

TEST_F(LanDiscovery, ARevokedHostAloneDoesNotKeepTheBrowseRunning) {
  open({testing::known_host("host-a", {"a:1"}, true)});
  EXPECT_EQ(browser->running, 0);
}

TEST_F(LanDiscovery, ARefusedBrowseIsLoggedAndHostsAreDialledAtTheirAddresses) {
  browser->refuse = "mdns: Daemon not running";
  dials.every_failure = remote::RemoteError::websocket("Connection refused");
  open({testing::known_host("host-a", {"a:1"})});
  // Logged once, and the dial to the stored address is made all the same.
  EXPECT_EQ(log.lines_with("remote: mDNS browse failed; hosts are dialed by address only").size(), 1u);
  EXPECT_EQ(dials.attempts.size(), 1u);
}

TEST_F(LanDiscovery, AnOfflineHostSeenAtANewAddressIsWokenAndReachedThere) {
  dials.failures["a:1"] = remote::RemoteError::websocket("Connection refused");
  dials.failures["10.0.0.5:28655"] = remote::RemoteError::websocket("Connection refused");
  open({testing::known_host("host-a", {"a:1"})});
  ASSERT_EQ(browser->running, 1);
  EXPECT_EQ(state(), "offline");
  // Dials fall at 0, 1 and 3 seconds and the next is due at 7. The clock stands still from here
  // on, so any further attempt must come from a sighting.
  pass_time(5s);
  const auto before = dials.attempts.size();
  // Another key's advertisement adds nothing.
  auto impostor = service("x", "host-a", {"10.0.0.9"});
  // Same id but another fingerprint: the id alone must not get its address dialled.
  impostor.txt["fp"] = "0000-0000-0000-0000";
  browser->emit(impostor);
  runtime.run_ready();
  EXPECT_EQ(dials.attempts.size(), before);
  browser->emit(service("office", "host-a", {"10.0.0.8", "10.0.0.5"}));
  runtime.run_ready();
  EXPECT_EQ(log.lines_with("remote: paired host seen on the local network").size(), 1u);
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(peers->host_entries_snapshot().at(0).address, "10.0.0.8:28655");
  // The advertised address that worked is stored in front of the old one. The one that failed is
  // not stored.
  EXPECT_EQ(testing::read_hosts(dir.path()).at(0).addrs, (std::vector<std::string>{"10.0.0.8:28655", "a:1"}));
  EXPECT_TRUE(peers->nearby_snapshot().at(0).paired);
  EXPECT_EQ(log.lines_with("remote: advertised address failed").size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
