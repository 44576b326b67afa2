// The listener's address rules: the bind setting's text forms, the listen
// addresses each selects, the reachable and advertisable addresses, and a
// start on port 0 that binds every address on one port or fails with the
// bind mode's text.
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/listener.hpp"
#include "support/fake_rpc_handler.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using tcp = asio::ip::tcp;

// make_address throws on text that isn't an IP address, so a mistyped literal ends the test at
// once and can't slip through as a missing entry.
std::vector<address> addrs(std::initializer_list<const char*> texts) {
  std::vector<address> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}
// Comparing as text makes a failed expectation print readable addresses. Order and duplicates are
// kept, so both count in the comparisons.
std::vector<std::string> texts(const std::vector<address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(RemoteBindText, ParsesTheFourFormsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> round_trip;  // nullopt: refused
  };
  const Case cases[] = {
      {"lan", "lan"}, {"tailnet", "tailnet"}, {"all", "all"}, {"::1", "::1"}, {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"}, {"LAN", std::nullopt}, {" lan", std::nullopt}, {"", std::nullopt},
      {"192.168.1", std::nullopt}, {"fe80::1%nosuchif9", std::nullopt}, {"lan\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_bind(c.text);
    if (!c.round_trip) {
      ASSERT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(bind_text(*got), *c.round_trip);
  }
  EXPECT_EQ(parse_bind("LAN").error().message(), R"(bind must be lan, tailnet, all or an IP address, not "LAN")");
  EXPECT_EQ(parse_bind("a\"b\\").error().message(),
            R"(bind must be lan, tailnet, all or an IP address, not "a\"b\\")");
  // The unspecified address of either family counts as binding every interface, just like the word
  // "all".
  for (std::string_view every : {"all", "0.0.0.0", "::"}) EXPECT_TRUE(binds_every_interface(*parse_bind(every)));
  for (std::string_view one : {"lan", "tailnet", "127.0.0.1", "::1"}) EXPECT_FALSE(binds_every_interface(*parse_bind(one)));
}

TEST(RemoteBindText, ListenAddressesFollowTheBindMode) {
  const auto interfaces = addrs({"10.1.2.3", "100.100.1.1", "192.168.0.9", "172.20.0.1", "172.32.0.1",
                                 "fd7a:115c:a1e0::5", "fd00::7", "fe80::1", "8.8.8.8", "10.1.2.3"});
  struct Case {
    std::string_view bind;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"lan", {"10.1.2.3", "192.168.0.9", "172.20.0.1", "fd00::7", "10.1.2.3"}},
      {"tailnet", {"100.100.1.1", "fd7a:115c:a1e0::5"}},
      {"all", {"0.0.0.0", "::"}},
      {"203.0.113.4", {"203.0.113.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(listen_addrs(*parse_bind(c.bind), interfaces)), c.expected) << c.bind;
  // Only loopback and a tailnet address: lan has nothing to bind.
  EXPECT_TRUE(listen_addrs(BindLan{}, addrs({"100.64.0.2"})).empty());
}

TEST(RemoteBindText, ReachableAndAdvertisableAddresses) {
  std::vector<address> interfaces = addrs({"fe80::1", "2001:db8::1", "169.254.3.3", "192.168.0.2", "100.64.1.1"});
  // With these there are ten usable IPv4 addresses, two more than the result holds.
  for (int i = 1; i <= 8; ++i) interfaces.push_back(make_address("10.0.0." + std::to_string(i)));
  const std::vector<tcp::endpoint> bound = {{make_address("0.0.0.0"), 7000}, {make_address("::"), 7000},
                                            {make_address("192.168.0.2"), 7000}};
  auto reachable = endpoint_texts(reachable_addrs(bound, interfaces));
  EXPECT_EQ(reachable, (std::vector<std::string>{"192.168.0.2:7000", "100.64.1.1:7000", "10.0.0.1:7000",
                                                 "10.0.0.2:7000", "10.0.0.3:7000", "10.0.0.4:7000", "10.0.0.5:7000",
                                                 "10.0.0.6:7000"}));
  // Bound to :: alone, the same interfaces give just the global IPv6 address, in brackets so that
  // the port can be told from it.
  auto v6 = endpoint_texts(reachable_addrs({{make_address("::"), 9}}, interfaces));
  EXPECT_EQ(v6, std::vector<std::string>{"[2001:db8::1]:9"});

  const std::vector<tcp::endpoint> mixed = {
      {make_address("0.0.0.0"), 1}, {make_address("127.0.0.1"), 1}, {make_address("169.254.1.1"), 1},
      {make_address("100.64.0.1"), 1}, {make_address("fd7a:115c:a1e0::1"), 1}, {make_address("fe80::2"), 1},
      {make_address("192.168.1.5"), 1}, {make_address("2001:db8::5"), 1}, {make_address("::1"), 1}};
  // Advertising is stricter than reachability: tailnet addresses of both families are dropped as
  // well as wildcard, loopback and link-local ones. The two that stay keep their order.
  EXPECT_EQ(endpoint_texts(advertisable_addrs(mixed)), (std::vector<std::string>{"192.168.1.5:1", "[2001:db8::5]:1"}));
}

TEST(RemoteListenerStart, BindsOnePortAndFailsWhenNothingMatches) {
  // The runtime is declared first so that it is destroyed last, after the host and the listeners
  // that run on it.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::TempDir dir;
  auto host = RemoteHost::open(dir.path(), "host-1", "Office", std::make_shared<test::FakeRpcHandler>(),
                               rt::system_clock())
                  .value();
  // The parsed bind is dereferenced unchecked, so callers must pass a valid bind text. Port 0
  // leaves the choice of a free port to the system.
  auto start = [&](std::string_view bind, std::vector<address> interfaces) {
    return rt::block_on(runtime, RemoteListener::start_on(*parse_bind(bind), 0, host, interfaces));
  };
  auto none = start("lan", addrs({"100.64.0.2"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no network interface matches the bind mode");

  // An explicit address needs no interface list, so an empty one is enough here.
  auto loop = rt::block_on(runtime, RemoteListener::start_on(make_address("127.0.0.1"), 0, host, {}));
  ASSERT_TRUE(loop) << loop.error().message();
  auto& listener = *loop;
  ASSERT_EQ(listener->addrs().size(), 1u);
  // addrs() gives the port really bound, not the 0 that was asked for. The second start relies on
  // that, and on the first listener still being open.
  EXPECT_NE(listener->addrs()[0].port(), 0);
  // A second start on the taken port fails with the system's bind error.
  auto taken = rt::block_on(runtime, RemoteListener::start_on(make_address("127.0.0.1"),
                                                              listener->addrs()[0].port(), host, {}));
  EXPECT_FALSE(taken);
  (void)rt::block_on(runtime, listener->stop());
}

}  // namespace
}  // namespace tessarin::remote
