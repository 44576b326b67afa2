// The sign-in relay on loopback, with an in-process stream pair standing in
// for the direct link and a fake target device: the callback-port check,
// a browser connection carried both ways, repeated and concurrent starts
// (one bind), the port-in-use text, the relay stopped by a poll that is no
// longer pending, a stopped sign-in's open connections ended, and the
// sign-in cancelled on the device when the port is unexpected.
#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/remote_peers/login_relay.hpp"
#include "fake_host.hpp"

namespace tessarin::engine::remote_peers {
namespace {

using testing::parsed;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Port 0 lets the system choose a free port. The acceptor is closed on return, which leaves the
// port open for the relay to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The device at the other end: answers each stream with "seen: " and the
// first chunk it got, then closes.
class FakeTarget final : public DeviceStreams {
public:
  // Guards the lists below: open_stream runs on the runtime's workers while the test thread reads
  // and clears them.
  std::mutex mutex;
  std::vector<std::string> opened;  // "device service"
  bool refuse = false;
  // Holding: the streams stay open and silent until let go.
  std::atomic<bool> hold = false;
  // The device's ends of held streams, in the order they were opened. Keeping them here is what
  // keeps those streams open.
  std::vector<rt::Sender<std::string>> held_out;
  std::vector<rt::Receiver<std::string>> held_in;

  std::size_t opened_count() {
    std::lock_guard lock(mutex);
    return opened.size();
  }
  // New streams are answered again as soon as hold is false. Clearing the two lists drops the
  // device's ends, which closes the streams held until now.
  void let_go() {
    hold = false;
    std::lock_guard lock(mutex);
    held_out.clear();
    held_in.clear();
  }

  rt::Awaitable<Result<ByteStream>> open_stream(std::string device_id, std::string service) override {
    {
      std::lock_guard lock(mutex);
      opened.push_back(device_id + " " + service);
    }
    if (refuse) co_return fail("no link");
    // One channel for each direction. The relay receives the end that sends to the device and the
    // end that receives from it; the other two stay with this fake.
    auto [to_target, at_target] = rt::channel<std::string>(16);
    auto [from_target, at_browser] = rt::channel<std::string>(16);
    if (hold) {
      std::lock_guard lock(mutex);
      held_out.push_back(std::move(from_target));
      held_in.push_back(std::move(at_target));
      co_return ByteStream{std::move(to_target), std::move(at_browser)};
    }
    auto ex = co_await asio::this_coro::executor;
    (void)rt::spawn(ex, [in = std::move(at_target), out = std::move(from_target)]() mutable -> rt::Awaitable<void> {
      // Gives nothing if the relay closes without sending, and then no answer goes out. The task
      // owns both device ends, so its finish closes the stream, which is how browse() gets to the
      // end of its reading.
      auto first = co_await in.recv();
      if (first) (void)co_await out.send("seen: " + *first);
    });
    co_return ByteStream{std::move(to_target), std::move(at_browser)};
  }
};

// One browser request to the port; what came back before the close.
std::string browse(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // Only a failed connect gives "refused". A connection that is accepted and then closed without
  // data gives an empty string, and the tests rely on the difference.
  if (ec) return "refused";
  asio::write(s, asio::buffer(request));
  std::string got;
  char buf[256];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    // The end of the stream and any other read error both stop the loop, and the bytes read before
    // it are kept.
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// The runtime is declared first and so destroyed last, after the relay that runs on its executor.
struct LoginRelay : ::testing::Test {
  // The workers carry the relay on while the test thread sits in the blocking calls of browse().
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  SignInRelay relay{runtime.executor(), target, rt::system_clock()};
  std::uint16_t port = free_port();
  std::vector<std::string> forwarded;  // method and params

  // Ends the relays a test left running while the runtime can still do the work.
  void TearDown() override { (void)rt::block_on(runtime, relay.stop_all()); }

  // The port goes into both the redirect address and callbackPort, so the two agree by
  // construction. With 80 the reply is still turned down, for the port itself.
  std::string reply(std::uint16_t p, std::string status = "pending") {
    return R"({"loginId":"L1","status":")" + status + R"(","url":"https://auth.example/authorize?client_id=a&redirect_uri=http%3A%2F%2Flocalhost%3A)" +
           std::to_string(p) + R"(%2Fcallback","callbackPort":)" + std::to_string(p) + "}";
  }
  // Passes one answered call through after_login_forward and returns the reply as JSON text, or
  // its error after "err: ". Calls the relay makes to the device are noted in forwarded and
  // answered with an empty object.
  std::string after(std::string_view method, std::optional<std::string> login, rpc::RpcResult<json::Value> result) {
    LoginForward forward = [this](const api::MethodInfo& m, json::Value p) -> rt::Awaitable<rpc::RpcResult<json::Value>> {
      forwarded.push_back(std::string(m.name) + " " + json::write(p));
      co_return json::Value(json::Object{});
    };
    auto out = rt::block_on(runtime, after_login_forward(relay, method, std::move(login), "dev-t", std::move(result),
                                                         forward)).value();
    return out ? json::write(*out) : "err: " + out.error().text();
  }
};

TEST(LoginRelayPort, OnlyALoopbackRedirectWithTheSamePortChecksOut) {
  auto url = [](std::string redirect) {
    return "https://auth.example/authorize?redirect_uri=" + redirect + "&state=s";
  };
  struct Case {
    std::string url;
    long port;
    std::string outcome;
  };
  // The first three are loopback hosts in different forms, with the port equal to the reported
  // 1455. The others each break one condition: another port, https, a foreign host, no port, or no
  // redirect at all. In the last one the ports agree at 80 and it is still refused, so agreement
  // alone is not enough.
  const std::vector<Case> cases = {
      {url("http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"), 1455, "1455"},
      {url("http%3A%2F%2F127.0.0.1%3A1455%2Fcb"), 1455, "1455"},
      {url("http%3A%2F%2F%5B%3A%3A1%5D%3A1455%2Fcb"), 1455, "1455"},
      {url("http%3A%2F%2Flocalhost%3A1456%2Fcb"), 1455, "unexpected"},
      {url("https%3A%2F%2Flocalhost%3A1455%2Fcb"), 1455, "unexpected"},
      {url("http%3A%2F%2Fevil.example%3A1455%2Fcb"), 1455, "unexpected"},
      {url("http%3A%2F%2Flocalhost%2Fcb"), 1455, "unexpected"},
      {"https://auth.example/authorize?state=s", 1455, "unexpected"},
      {url("http%3A%2F%2Flocalhost%3A80%2Fcb"), 80, "unexpected"},
  };
  for (const auto& c : cases) {
    json::Object o;
    o.set("url", json::Value(c.url));
    o.set("callbackPort", json::Value(static_cast<std::uint64_t>(c.port)));
    auto port = checked_callback_port(json::Value(std::move(o)));
    // Two layers: the outer result says whether the check passed, the inner optional whether there
    // is a port to relay.
    std::string got = port ? (*port ? std::to_string(**port) : "none") : "unexpected";
    if (!port) {
      EXPECT_EQ(port.error().message(), "The other device reported an unexpected sign-in port.");
    }
    EXPECT_EQ(got, c.outcome) << c.url;
  }
  // A reply without callbackPort passes the check with no port, which is not an error.
  EXPECT_EQ(checked_callback_port(parsed(R"({"url":"x"})")).value(), std::nullopt);
}

TEST_F(LoginRelay, ABrowserConnectionIsCarriedToTheDeviceAndBack) {
  ASSERT_TRUE(relay.start("L1", "dev-t", port));
  EXPECT_EQ(browse(port, "GET /callback?code=c HTTP/1.1\r\n\r\n"), "seen: GET /callback?code=c HTTP/1.1\r\n\r\n");
  std::lock_guard lock(target->mutex);
  // The login id is part of the service name, so the device can tell which sign-in a stream
  // belongs to.
  EXPECT_EQ(target->opened, std::vector<std::string>{"dev-t agent-login:L1"});
}

// Polls in real time, up to 500 times 10 ms or about five seconds, and then asks once more for the
// result. `done` therefore runs many times and must bear repeating.
bool within_seconds(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(LoginRelay, ANinthSimultaneousBrowserConnectionIsClosedAtOnce) {
  target->hold = true;
  ASSERT_TRUE(relay.start("L1", "dev-t", port));
  asio::io_context io;
  std::vector<tcp::socket> browsers;
  for (int i = 0; i < 8; ++i) {
    auto& b = browsers.emplace_back(io);
    b.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(b, asio::buffer(std::string("GET /callback HTTP/1.1\r\n\r\n")));
  }
  // All eight must have reached the device before the ninth connects, or it might be taken as one
  // of the eight.
  ASSERT_TRUE(within_seconds([&] { return target->opened_count() == 8; })) << target->opened_count();
  EXPECT_EQ(browse(port, "ninth"), "") << "closed without a byte";
  EXPECT_EQ(target->opened_count(), 8u) << "never forwarded";

  // Forwards that end give their permits back.
  target->let_go();
  for (auto& b : browsers) b.close();
  // The permits come back on the workers some time after the streams close, so this tries again
  // with a new connection until one is answered.
  EXPECT_TRUE(within_seconds([&] { return browse(port, "later") == "seen: later"; }));
}

// Whether the other side closes `s` within `limit`; bytes read meanwhile go
// to `got`.
bool closes_within(tcp::socket& s, asio::io_context& io, std::chrono::milliseconds limit, std::string* got = nullptr) {
  bool closed = false;
  std::array<char, 256> buf{};
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        // The cancel below also ends the read with an error. That one is this function's own doing
        // and must not count as a close by the other side.
        closed = ec != asio::error::operation_aborted;
        return;
      }
      if (got) got->append(buf.data(), n);
      next();
    });
  };
  next();
  // An earlier run on the same io_context may have left it stopped, and it would then return at
  // once without reading.
  io.restart();
  io.run_for(limit);
  if (!closed) {
    // The pending read refers to the locals of this function. It is cancelled and run to its end
    // here, so that no handler is left to touch them after the return.
    s.cancel();
    io.restart();
    io.run();
  }
  return closed;
}

TEST_F(LoginRelay, AStoppedSignInEndsTheConnectionsItCarriesAndNoOthers) {
  target->hold = true;
  const auto other_port = free_port();
  ASSERT_TRUE(relay.start("L1", "dev-t", port));
  ASSERT_TRUE(relay.start("L2", "dev-t", other_port));
  asio::io_context io;
  tcp::socket mine(io), other(io);
  mine.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(mine, asio::buffer(std::string("GET /callback HTTP/1.1\r\n\r\n")));
  // Waiting for the first stream before connecting the second fixes the order in held_out: index 0
  // is L1 and index 1 is L2.
  ASSERT_TRUE(within_seconds([&] { return target->opened_count() == 1; }));
  other.connect({asio::ip::make_address("127.0.0.1"), other_port});
  asio::write(other, asio::buffer(std::string("GET /callback HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(within_seconds([&] { return target->opened_count() == 2; }));

  relay.stop("L1");
  EXPECT_TRUE(closes_within(mine, io, std::chrono::seconds(5))) << "the stopped sign-in's browser is let go";
  // The other sign-in's connection still carries what its device sends.
  rt::Sender<std::string> to_other;
  {
    // The sender is copied out under the lock and used after its release, so the mutex is not held
    // while block_on waits.
    std::lock_guard lock(target->mutex);
    to_other = target->held_out.at(1);
  }
  (void)rt::block_on(runtime, [&]() -> rt::Awaitable<void> { (void)co_await to_other.send("still here"); }());
  std::string got;
  // Half a second of reading finds the connection open and brings the device's bytes, so stopping
  // L1 left L2 alone.
  EXPECT_FALSE(closes_within(other, io, std::chrono::milliseconds(500), &got));
  EXPECT_EQ(got, "still here");
  EXPECT_TRUE(relay.running("L2"));
}

TEST_F(LoginRelay, RepeatedAndConcurrentStartsOfOneLoginBindOnce) {
  ASSERT_TRUE(relay.start("L1", "dev-t", port));
  // A second bind of the same port would fail, so success here means that the running relay was
  // found and kept.
  EXPECT_TRUE(relay.start("L1", "dev-t", port));
  const auto other = free_port();
  // Each thread writes its own result and both are read only after the joins, so they need no
  // lock.
  Result<void> first, second;
  std::thread a([&] { first = relay.start("L2", "dev-t", other); });
  std::thread b([&] { second = relay.start("L2", "dev-t", other); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_TRUE(relay.running("L2"));
}

TEST_F(LoginRelay, APortInUseOnThisDeviceGivesItsText) {
  asio::io_context io;
  // Holds the port for the rest of the test, so the relay's bind must fail.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), port});
  auto started = relay.start("L1", "dev-t", port);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Port " + std::to_string(port) +
                                           " is already in use on this device, so the sign-in can't finish here. "
                                           "Quit whatever is using it and try again.");
  // The failed start leaves no entry behind for the login.
  EXPECT_FALSE(relay.running("L1"));
}

TEST_F(LoginRelay, AStartedSignInIsRelayedUntilItsPollIsDone) {
  // With a good port the reply reaches the caller unchanged; starting the relay is a side effect.
  EXPECT_EQ(after("StartAgentLogin", std::nullopt, parsed(reply(port))), json::write(parsed(reply(port))));
  EXPECT_TRUE(relay.running("L1"));
  // Pending polls keep the one relay.
  EXPECT_EQ(after("PollAgentLogin", "L1", parsed(reply(port))), json::write(parsed(reply(port))));
  EXPECT_TRUE(relay.running("L1"));
  (void)after("PollAgentLogin", "L1", parsed(R"({"status":"done"})"));
  EXPECT_FALSE(relay.running("L1"));
  // The listening socket is closed on a worker, so the port may still answer for a moment after
  // running() is false. This allows it up to about a second.
  for (int i = 0; i < 100 && browse(port, "x") != "refused"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(browse(port, "x"), "refused");
  // The device itself reported the sign-in as done, so no cancel is sent to it.
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(LoginRelay, AnUnexpectedPortFailsTheCallAndCancelsTheSignInThere) {
  EXPECT_EQ(after("StartAgentLogin", std::nullopt, parsed(reply(80))),
            "err: The other device reported an unexpected sign-in port.");
  // The sign-in already exists on the device when the port is checked, so failing the call alone
  // would leave it pending there. The cancel names the login from the reply and the device it was
  // started on.
  EXPECT_EQ(forwarded, std::vector<std::string>{R"(CancelAgentLogin {"loginId":"L1","targetDeviceId":"dev-t"})"});
  EXPECT_FALSE(relay.running("L1"));
  // A sign-in by pasted code has no port: nothing is relayed.
  EXPECT_EQ(after("StartAgentLogin", std::nullopt, parsed(R"({"loginId":"L3","mode":"code"})")),
            R"({"loginId":"L3","mode":"code"})");
  EXPECT_FALSE(relay.running("L3"));
  ASSERT_TRUE(relay.start("L4", "dev-t", port));
  (void)after("CancelAgentLogin", "L4", parsed("{}"));
  // The reply to the cancel carries no status; the method itself is enough to stop the relay.
  EXPECT_FALSE(relay.running("L4"));
}

TEST(LoginRelayStreams, WithoutDirectStreamsTheStartSaysSo) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // A null stream source makes start() return an error for the user to read, and the login is not
  // marked as running.
  SignInRelay relay{runtime.executor(), nullptr, rt::system_clock()};
  auto started = relay.start("L1", "dev-t", free_port());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "Direct connections to other devices aren't available yet \u2014 try again in a moment.");
  EXPECT_FALSE(relay.running("L1"));
}

}  // namespace
}  // namespace tessarin::engine::remote_peers
