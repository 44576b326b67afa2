// The local-network browse through a real avahi daemon on a private bus
// (skipped, saying why, where the daemon cannot start): a valid
// advertisement of a paired host shows in the nearby list and wakes the
// offline host, which is reached at the advertised address; invalid ones
// are ignored; a withdrawn one leaves the list.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "engine/remote_peers/lan_discovery.hpp"
#include "engine/remote_peers/remote_hosts_methods.hpp"
#include "fake_host.hpp"
#include "mdns_daemon.hpp"
#include "remote/keys.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using test::eventually;

TEST(LanDaemon, ARealAdvertisementIsSeenAndTheHostReachedThere) {
  NEED_INSTALLED(testing::MdnsDaemon::missing_tools());
  test::TempDir dir;
  testing::MdnsDaemon daemon(dir.path());
  if (!daemon.skip_reason.empty()) GTEST_SKIP() << daemon.skip_reason;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  testing::Dials dials;
  dials.host = std::make_shared<testing::FakeHostEngine>("host-a");
  dials.failures["10.99.0.1:1"] = remote::RemoteError::websocket("Connection refused");
  testing::write_hosts(dir.path() / "data", {testing::known_host("host-a", {"10.99.0.1:1"})});
  auto peers = RemotePeers::open(PeersConfig{.data_dir = dir.path() / "data",
                                             .device_id = "device-b",
                                             .executor = runtime.executor(),
                                             .clock = rt::system_clock(),
                                             .dial = dials.dialer(rt::system_clock(), runtime.executor()),
                                             .browser = avahi_browser()});
  peers->start_paired_host_connections();
  ASSERT_TRUE(eventually([&] { return peers->host_entries_snapshot().at(0).state == "offline"; }));

  remote::Key32 key{};
  key.fill(0x33);
  const auto fp = remote::fingerprint(key);
  daemon.publish("Bad version", 4001, {"v=2", "id=host-b", "fp=" + fp, "n=Bad"});
  daemon.publish("No fingerprint", 4002, {"v=1", "id=host-c", "n=Nofp"});
  auto office = daemon.publish("Office", 4000, {"v=1", "id=host-a", "fp=" + fp, "n=Office"});
  ASSERT_TRUE(eventually([&] { return !peers->nearby_snapshot().empty(); })) << daemon.log();
  ASSERT_TRUE(eventually([&] { return peers->host_entries_snapshot().at(0).state == "connected"; }));
  EXPECT_EQ(peers->host_entries_snapshot().at(0).address, "10.99.0.1:4000");
  auto nearby = peers->nearby_snapshot();
  ASSERT_EQ(nearby.size(), 1u);
  EXPECT_EQ(nearby[0].id, "host-a");
  EXPECT_EQ(nearby[0].name, "Office");
  EXPECT_EQ(nearby[0].addresses, std::vector<std::string>{"10.99.0.1:4000"});
  EXPECT_TRUE(nearby[0].paired);

  daemon.withdraw(office);
  EXPECT_TRUE(eventually([&] { return peers->nearby_snapshot().empty(); }));
  (void)rt::block_on(runtime, peers->stop());
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
