// A relayed agent sign-in from end to end on the in-memory WebRTC stack:
// device A (the browser's) listens on the sign-in's callback port after a
// forwarded StartAgentLogin, each browser connection travels to device B
// as "agent-login:<id>", and B's services hand it to the sign-in's own
// loopback listener, only for the device that asked.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/local_services.hpp"
#include "engine/previews/login_streams.hpp"
#include "engine/previews/preview_peers.hpp"
#include "engine/remote_peers/sign_in_relays.hpp"
#include "engine/support.hpp"
#include "fake_webrtc.hpp"
#include "support/echo_services.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

struct LoginStreams : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::Executor ex = runtime.executor();
  rt::TaskTracker tasks;
  rt::CancellationToken root;
  engine::testing::TempDir dir;
  // The sign-in's callback listener on B: it echoes what the browser sends.
  tcp::acceptor callback{rt::io_executor_of(runtime.executor())};
  std::shared_ptr<test::FakeWebRtc> stack = std::make_shared<test::FakeWebRtc>();
  std::shared_ptr<PreviewHub> hub_a;
  std::shared_ptr<LocalPreviewServices> services_b;
  std::shared_ptr<PreviewPeers> peers_a, peers_b;
  std::vector<std::string> asked;  // peer and service of every lookup on B
  std::mutex asked_mutex;

  LoginStreams() {
    callback.open(tcp::v4());
    callback.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    callback.listen();
    (void)tasks.spawn(ex, test::echo_all(callback, tasks, ex));
    hub_a = PreviewHub::open(dir.path() / "a.json", "dev-a", "A").value();
    const auto port = callback.local_endpoint().port();
    auto hub_b = PreviewHub::open(
                     dir.path() / "b.json", "dev-b", "B",
                     [this, port](std::string_view peer, std::string_view service) -> Result<std::optional<std::uint16_t>> {
                       {
                         std::lock_guard lock(asked_mutex);
                         asked.push_back(std::string(peer) + " " + std::string(service));
                       }
                       if (service != "agent-login:L1") return std::optional<std::uint16_t>{};
                       if (peer != "dev-a") return fail(std::string("this sign-in callback belongs to another device"));
                       return std::optional<std::uint16_t>(port);
                     })
                     .value();
    services_b = hub_b->local_services();
    peers_a = side("dev-a", hub_a->local_services());
    peers_b = side("dev-b", services_b);
  }
  ~LoginStreams() override {
    root.cancel();
    boost::system::error_code ignored;
    callback.close(ignored);
    rt::block_on(runtime, hub_a->stop());
    tasks.abort_all();
    rt::block_on(runtime, tasks.wait());
  }

  std::vector<rt::Receiver<QueuedSignal>> queues;
  std::shared_ptr<PreviewPeers> side(std::string device, std::shared_ptr<PreviewServices> services) {
    auto queue = rt::channel<QueuedSignal>(64);
    auto peers = std::make_shared<PreviewPeers>(PreviewPeersOptions{.device_id = std::move(device),
                                                                    .services = std::move(services),
                                                                    .signals = queue.sender,
                                                                    .shutdown = root.child(),
                                                                    .stack = stack,
                                                                    .executor = ex,
                                                                    .clock = rt::system_clock(),
                                                                    .tasks = &tasks});
    queues.push_back(std::move(queue.receiver));
    return peers;
  }
  // Plays the coordinator between the two sides.
  void relay_signals() {
    auto pump = [](rt::Receiver<QueuedSignal>* from, std::shared_ptr<PreviewPeers> sender,
                   std::shared_ptr<PreviewPeers> to) -> rt::Awaitable<void> {
      while (auto item = co_await from->recv()) co_await to->handle_signal(sender->device_id(), item->signal);
    };
    (void)tasks.spawn(ex, pump(&queues[0], peers_a, peers_b));
    (void)tasks.spawn(ex, pump(&queues[1], peers_b, peers_a));
  }

  // What B answered a forwarded StartAgentLogin with.
  static json::Value start_reply(std::uint16_t port, std::uint16_t redirect_port) {
    const auto text = "{\"loginId\":\"L1\",\"mode\":\"browser\",\"url\":\"https://auth.example/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A" +
                      std::to_string(redirect_port) + "%2Fcallback\",\"callbackPort\":" + std::to_string(port) + "}";
    return json::parse(text).value();
  }

  // Sends `text` to 127.0.0.1:port as the browser would and reads to the end.
  rt::Awaitable<std::string> browse(std::uint16_t port, std::string text) {
    Socket s(rt::io_executor_of(ex));
    auto [cec] = co_await s.async_connect(Endpoint(asio::ip::address_v4::loopback(), port), tuple);
    if (cec) co_return "refused";
    auto [wec, put] = co_await asio::async_write(s, asio::buffer(text), tuple);
    if (wec) co_return "write failed";
    s.shutdown(tcp::socket::shutdown_send);
    std::string got;
    std::vector<char> buffer(4096);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), tuple);
      got.append(buffer.data(), n);
      if (rec) break;
    }
    co_return got;
  }

  // The relay hook's answer to a forwarded call, as text.
  std::string forwarded(remote_peers::SignInRelays& relays, api::Method method, std::optional<std::string> login,
                        json::Value reply, std::vector<std::string>* sent) {
    dispatch::DeviceCall call = [sent](const api::MethodInfo& m, json::Value params) -> rt::Awaitable<dispatch::CallResult> {
      sent->push_back(std::string(m.name) + " " + json::write(params));
      co_return rpc::RpcReply(json::Value(nullptr));
    };
    auto ran = rt::block_on(runtime, relays.after_forward(api::method_info(method), std::move(login), "dev-b",
                                                          rpc::RpcReply(std::move(reply)), std::move(call)));
    if (!ran) return "not run: " + ran.error().message();
    auto& out = *ran;
    if (!out) return "err: " + out.error().text();
    return json::write(std::get<json::Value>(*out));
  }
};

TEST_F(LoginStreams, ABrowserCallbackOnThisDeviceReachesTheSignInOnTheOther) {
  relay_signals();
  auto streams = std::make_shared<PreviewLoginStreams>(hub_a, peers_a, ex);
  remote_peers::SignInRelays relays(ex, streams, rt::system_clock());
  std::vector<std::string> sent;
  const auto port = free_port();

  const auto reply = forwarded(relays, api::Method::StartAgentLogin, std::nullopt, start_reply(port, port), &sent);
  EXPECT_NE(reply.find("\"loginId\":\"L1\""), std::string::npos) << reply;
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rt::block_on(runtime, browse(port, "GET /callback?code=abc HTTP/1.1\r\n\r\n")),
            "GET /callback?code=abc HTTP/1.1\r\n\r\n");
  // Two browser connections at once travel on their own streams.
  auto both = [&]() -> rt::Awaitable<std::string> {
    auto one = rt::spawn(ex, browse(port, std::string(20000, 'x')));
    auto two = rt::spawn(ex, browse(port, "second"));
    auto a = co_await one.join();
    auto b = co_await two.join();
    co_return std::to_string(a.value().size()) + " " + b.value();
  };
  EXPECT_EQ(rt::block_on(runtime, both()), "20000 second");
  {
    std::lock_guard lock(asked_mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "dev-a agent-login:L1");
  }

  // A poll that is no longer pending stops the relay: the port is free again.
  EXPECT_EQ(forwarded(relays, api::Method::PollAgentLogin, "L1", json::parse(R"({"status":"done"})").value(), &sent),
            R"({"status":"done"})");
  EXPECT_EQ(rt::block_on(runtime, browse(port, "late")), "refused");
  rt::block_on(runtime, relays.stop());
}

TEST_F(LoginStreams, AStreamFromAnotherDeviceOrForAnUnknownSignInIsRefused) {
  auto a_id = std::optional<std::string>("dev-a");
  auto open = [&](std::optional<std::string> peer, std::string service) {
    auto s = rt::block_on(runtime, services_b->connect_from(std::move(peer), std::move(service)));
    return s ? std::string("connected") : s.error().message();
  };
  EXPECT_EQ(open(a_id, "agent-login:L1"), "connected");
  EXPECT_EQ(open("dev-c", "agent-login:L1"), "this sign-in callback belongs to another device");
  // Not a sign-in this device knows: the catalog answers, and it has none.
  EXPECT_EQ(open(a_id, "agent-login:L2"), "preview service stopped");

  LocalPreviewServices without(hub_a->catalog());
  auto refused = rt::block_on(runtime, without.connect_from(a_id, "agent-login:L1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no sign-in is waiting for this callback");
}

TEST_F(LoginStreams, ACallbackListenerOnlyOnTheIpv6LoopbackIsReached) {
  tcp::acceptor v6_only(rt::io_executor_of(ex));
  boost::system::error_code ec;
  v6_only.open(tcp::v6(), ec);
  if (!ec) v6_only.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6_only.bind(Endpoint(asio::ip::address_v6::loopback(), 0), ec);
  ASSERT_FALSE(ec) << "the IPv6 loopback: " << ec.message();
  v6_only.listen();
  const auto port = v6_only.local_endpoint().port();
  LocalPreviewServices services(hub_a->catalog(), [port](std::string_view, std::string_view) {
    return Result<std::optional<std::uint16_t>>(std::optional<std::uint16_t>(port));
  });
  auto reached = rt::block_on(runtime, services.connect_from("dev-a", "agent-login:L1"));
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_TRUE(reached->remote_endpoint().address().is_v6());

  // Neither address listens: the second failure is the answer.
  v6_only.close();
  auto refused = rt::block_on(runtime, services.connect_from("dev-a", "agent-login:L1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
}

TEST_F(LoginStreams, WithoutDirectLinksTheStartFailsAndTheSignInIsCancelled) {
  // The engine has no peer layer yet.
  auto streams = std::make_shared<PreviewLoginStreams>(hub_a, std::weak_ptr<PreviewPeers>(), ex);
  EXPECT_FALSE(streams->available());
  remote_peers::SignInRelays relays(ex, streams, rt::system_clock());
  std::vector<std::string> sent;
  const auto port = free_port();
  EXPECT_EQ(forwarded(relays, api::Method::StartAgentLogin, std::nullopt, start_reply(port, port), &sent),
            "err: Direct connections to other devices aren't available yet \u2014 try again in a moment.");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"(CancelAgentLogin {"loginId":"L1","targetDeviceId":"dev-b"})");

  rt::block_on(runtime, relays.stop());

  // With the peer layer: a port that does not match the sign-in's redirect
  // address.
  remote_peers::SignInRelays linked(ex, std::make_shared<PreviewLoginStreams>(hub_a, peers_a, ex),
                                    rt::system_clock());
  sent.clear();
  EXPECT_EQ(forwarded(linked, api::Method::StartAgentLogin, std::nullopt, start_reply(port, port + 1), &sent),
            "err: The other device reported an unexpected sign-in port.");
  EXPECT_EQ(sent.size(), 1u);
  // A reply without a callback port passes unchanged, with no relay.
  EXPECT_EQ(forwarded(linked, api::Method::StartAgentLogin, std::nullopt,
                      json::parse(R"({"loginId":"L3","mode":"code"})").value(), &sent),
            R"({"loginId":"L3","mode":"code"})");
  EXPECT_FALSE(linked.relay().running("L3"));
  rt::block_on(runtime, linked.stop());
}

}  // namespace
}  // namespace tessarin::engine::previews
