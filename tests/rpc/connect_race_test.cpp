// The TCP race of a dial against real sockets on loopback: the order of the
// resolved addresses, a refused address handing over at once, a silent one
// after 250 ms of the injectable clock.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/ws/connect_race.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::rpc::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TcpEndpoint ep(const char* address, unsigned short port = 1) { return {asio::ip::make_address(address), port}; }

TEST(InterleaveFamilies, StartsWithTheFirstAddressesFamilyAndAlternates) {
  struct Case {
    const char* name;
    std::vector<TcpEndpoint> in;
    std::vector<TcpEndpoint> want;
  };
  const Case cases[] = {
      {"v6 first", {ep("::1"), ep("::2"), ep("10.0.0.1"), ep("10.0.0.2")},
       {ep("::1"), ep("10.0.0.1"), ep("::2"), ep("10.0.0.2")}},
      {"v4 first, more v6", {ep("10.0.0.1"), ep("::1"), ep("::2"), ep("::3")},
       {ep("10.0.0.1"), ep("::1"), ep("::2"), ep("::3")}},
      {"one family", {ep("::3"), ep("::1"), ep("::2")}, {ep("::3"), ep("::1"), ep("::2")}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interleave_families(c.in), c.want);
  }
}

// A listener that takes every connection (its port is the good address).
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor;
  explicit Listener(const char* address, int backlog = asio::socket_base::max_listen_connections)
      : acceptor(io) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address(address), 0});
    acceptor.listen(backlog);
  }
  TcpEndpoint endpoint() const { return acceptor.local_endpoint(); }
};

// Connections to it hang: its accept queue is full and nobody accepts, so
// the kernel drops further handshakes.
struct Blackhole : Listener {
  std::vector<tcp::socket> fill;
  Blackhole() : Listener("127.0.0.2", 0) {
    for (int i = 0; i < 4; ++i) {
      // Started, never waited for: the handshake goes out at once.
      tcp::socket s(io);
      s.async_connect(endpoint(), [](boost::system::error_code) {});
      fill.push_back(std::move(s));
    }
    std::this_thread::sleep_for(50ms);
  }
};

unsigned short refused_port() {
  Listener l("127.0.0.1");
  return l.endpoint().port();
}

struct ConnectRace : test::SimulatedRuntime {
  std::optional<std::expected<RaceSocket, std::error_code>> result;
  rt::JoinHandle<void> race;
  void start(std::vector<TcpEndpoint> endpoints) {
    race = rt::spawn(ex, [this, endpoints]() -> rt::Awaitable<void> { result = co_await race_connect(endpoints, clock); });
  }
  bool poll(int rounds = 200) {
    for (int i = 0; i < rounds && !result; ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(1ms);
    }
    return result.has_value();
  }
  void TearDown() override {
    race.abort();
    runtime.run_ready();
  }
};

TEST_F(ConnectRace, ARefusedAddressHandsOverAtOnce) {
  Listener good("127.0.0.1");
  start({ep("127.0.0.1", refused_port()), good.endpoint()});
  ASSERT_TRUE(poll()) << "no 250 ms wait after a refusal";
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->remote_endpoint().port(), good.endpoint().port());
}

TEST_F(ConnectRace, ASilentAddressCostsTwoHundredFiftyMilliseconds) {
  Blackhole hole;
  Listener good("127.0.0.1");
  start({hole.endpoint(), good.endpoint()});
  EXPECT_FALSE(poll(50));
  clock.advance(249ms);
  EXPECT_FALSE(poll(50)) << "the second attempt started early";
  clock.advance(1ms);
  ASSERT_TRUE(poll());
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->remote_endpoint().port(), good.endpoint().port());
}

TEST_F(ConnectRace, EveryAddressRefusedGivesTheLastError) {
  start({ep("127.0.0.1", refused_port()), ep("127.0.0.1", refused_port())});
  ASSERT_TRUE(poll());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error() == std::errc::connection_refused) << result->error().message();
  race.abort();
  result.reset();
  start({});
  ASSERT_TRUE(poll());
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace tessarin::rpc::ws
