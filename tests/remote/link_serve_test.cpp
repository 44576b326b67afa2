// The RPC path over a link as the engines run it: a host link that serves
// its device's calls itself (LinkRun::serve), with calls from the first
// envelope on, answers and streams, a cancel from the device and the calls
// still running when the link ends; and the device's link driven by its
// RPC client (start_device_link): its opening echo, large calls, the host's
// revoke, echoes and silence on the simulated clock, text from the host.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "remote/device_link.hpp"
#include "remote/link.hpp"
#include "rpc/client.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Items large enough that a few of them fill the sockets of a link whose
// device does not read.
const std::string padding(512 * 1024, 'p');

// The current value of `values` first, then each newer one, as a view's
// watch does; `waiting` while it waits for a newer one, `taken` the last
// value it gave.
class LatestStream final : public rpc::ReplyStream {
public:
  LatestStream(rt::WatchReceiver<std::uint64_t> values, std::atomic<bool>& waiting, std::atomic<std::uint64_t>& taken)
      : values_(std::move(values)), waiting_(waiting), taken_(taken) {}
  rt::Awaitable<rpc::StreamStep> next() override {
    std::optional<std::uint64_t> value;
    if (std::exchange(first_, false)) {
      value = values_.get();
    } else {
      waiting_ = true;
      value = co_await values_.next();
      waiting_ = false;
    }
    if (!value) co_return std::nullopt;
    taken_ = *value;
    json::Object item;
    item.set("n", *value);
    item.set("pad", padding);
    co_return std::optional<json::Value>(json::Value(std::move(item)));
  }

private:
  rt::WatchReceiver<std::uint64_t> values_;
  std::atomic<bool>& waiting_;
  std::atomic<std::uint64_t>& taken_;
  bool first_ = true;
};

// Echo answers its params; Count streams 1, 2, 3; Hold waits until it is
// stopped, and counts how many Hold calls have unwound; Latest streams the
// values of `latest` (LatestStream).
class TestHandler final : public rpc::RpcHandler {
public:
  std::atomic<int> holding{0};
  std::atomic<int> unwound{0};
  rt::WatchSender<std::uint64_t> latest{0};
  std::atomic<bool> latest_waiting{false};
  std::atomic<std::uint64_t> latest_taken{0};

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    if (method == "Echo") co_return rpc::RpcReply(std::move(params));
    if (method == "Count") {
      auto [tx, rx] = rt::channel<rpc::RpcResult<json::Value>>(4);
      for (std::uint64_t i = 1; i <= 3; ++i) (void)tx.try_send(json::Value(i));
      co_return rpc::RpcReply(rpc::ReplyStreamPtr(std::make_unique<rpc::ChannelStream>(std::move(rx))));
    }
    if (method == "Latest")
      co_return rpc::RpcReply(rpc::ReplyStreamPtr(std::make_unique<LatestStream>(latest.subscribe(), latest_waiting, latest_taken)));
    if (method == "Hold") {
      struct Unwind {
        std::atomic<int>& n;
        ~Unwind() { ++n; }
      } unwind{unwound};
      ++holding;
      rt::Notify never;
      co_await never.notified();
      co_return rpc::RpcReply(json::Value(nullptr));
    }
    co_return rpc::rpc_fail(rpc::RpcError::unknown_method(method));
  }
};

class LinkServeTest : public ::testing::Test {
protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Executor ex = runtime.executor();
  tcp::acceptor acceptor{ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  test::FakeLinkHost host;
  Identity device = Identity::from_private_key(test::filled_key(0x22));
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();

  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work)).value();
  }

  // The device dials and sends `first` by hand; the host accepts and runs
  // its loop serving the handler.
  struct Hosted {
    ConnectedLink device;
    rt::Sender<KickReason> kick;
    rt::JoinHandle<LinkEnd> end;
  };
  std::optional<Hosted> dial_and_host(const std::string& first, const rt::Clock& clock = rt::system_clock()) {
    start_accepting();
    auto link = run(connect_link(address, device, ResumeWith{host.me.public_key}, rt::system_clock()));
    EXPECT_TRUE(link);
    if (!link) return std::nullopt;
    EXPECT_TRUE(run(send_envelope(*link->socket, link->crypto, first)));
    auto resumed = take_accepted();
    if (!resumed) return std::nullopt;
    return Hosted{std::move(*link), {}, serve(std::move(*resumed), clock)};
  }

  rt::JoinHandle<RemoteResult<AcceptedLink>> accepting;
  void start_accepting() {
    host.devices = {test::paired_device("device-1", device.public_key)};
    accepting = rt::spawn(ex, [this]() -> rt::Awaitable<RemoteResult<AcceptedLink>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      co_return co_await accept_link(std::move(socket), host, rt::system_clock());
    });
  }
  std::optional<ResumedLink> take_accepted() {
    auto got = rt::block_on(runtime, accepting.join()).value();
    EXPECT_TRUE(got);
    if (!got) return std::nullopt;
    return std::get<ResumedLink>(std::move(*got));
  }

  // The host's loop serving the handler; `kick` reaches it.
  rt::Sender<KickReason> kick;
  rt::JoinHandle<LinkEnd> serve(ResumedLink resumed, const rt::Clock& clock) {
    auto [kick_tx, kick_rx] = rt::channel<KickReason>(1);
    kick = std::move(kick_tx);
    LinkRun run_spec{std::move(resumed.socket), std::move(resumed.crypto), std::move(resumed.first_envelope), {}, {},
                     KickKeepalive{std::move(kick_rx)}};
    run_spec.serve = handler;
    return rt::spawn(ex, [run_spec = std::move(run_spec), &clock]() mutable {
      return run_link(std::move(run_spec), clock);
    });
  }

  // The device's loop with an RPC client over it, as a paired computer runs it.
  struct DeviceSide {
    std::shared_ptr<rpc::Client> client;
    rt::JoinHandle<LinkEnd> end;
  };
  DeviceSide start_device(ConnectedLink link) {
    auto [out_tx, out_rx] = rt::channel<std::string>(link_queue_texts);
    auto [in_tx, in_rx] = rt::channel<std::string>(link_queue_texts);
    LinkRun run_spec{std::move(link.socket), std::move(link.crypto), std::nullopt, std::move(out_rx),
                     std::move(in_tx), EchoKeepalive{}};
    auto end = rt::spawn(ex, [run_spec = std::move(run_spec)]() mutable {
      return run_link(std::move(run_spec), rt::system_clock());
    });
    return {rpc::Client::start(ex, std::move(out_tx), std::move(in_rx)), std::move(end)};
  }

  // A device link started by its RPC client, as a paired computer dials,
  // and the host's side of it as accepted (its opening echo not yet read).
  struct ClientLink {
    DeviceLink dev;
    std::shared_ptr<rpc::Client> client;
    ResumedLink accepted;
  };
  std::optional<ClientLink> open_client_link(const rt::Clock& clock, rt::TaskTracker& tasks) {
    start_accepting();
    auto link = run(connect_link(address, device, ResumeWith{host.me.public_key}, rt::system_clock()));
    EXPECT_TRUE(link);
    if (!link) return std::nullopt;
    auto dev = start_device_link(std::move(*link), clock, ex, tasks);
    auto client = rpc::Client::start_on_socket(ex, std::move(dev.socket), "test link");
    auto resumed = take_accepted();
    if (!resumed) return std::nullopt;
    return ClientLink{std::move(dev), std::move(client), std::move(*resumed)};
  }

  bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 500; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return check();
  }
};

TEST_F(LinkServeTest, CallsFromTheFirstEnvelopeOnAreAnsweredAndStreamed) {
  // Two frames in the first envelope, one line each: both are served, and
  // an unknown method gets its error frame.
  auto hosted = dial_and_host("{\"id\":7,\"method\":\"Echo\",\"params\":{\"a\":1}}\n"
                              "{\"id\":8,\"method\":\"Nope\"}");
  ASSERT_TRUE(hosted);
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto envelope = run(recv_envelope(*hosted->device.socket, hosted->device.crypto));
    ASSERT_TRUE(envelope) << envelope.error().text();
    replies.push_back(*envelope);
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies[0], R"({"id":7,"ok":{"a":1}})");
  EXPECT_NE(replies[1].find(R"("id":8,"err":)"), std::string::npos) << replies[1];

  auto dev = start_device(std::move(hosted->device));
  for (int i = 0; i < 20; ++i) {
    auto answer = run(dev.client->call("Echo", json::Value(static_cast<std::uint64_t>(i))));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(json::write(*answer), std::to_string(i));
  }
  auto stream = run(dev.client->stream("Count", json::Value(nullptr)));
  ASSERT_TRUE(stream);
  std::vector<std::string> items;
  for (;;) {
    auto step = run((*stream)->next());
    ASSERT_TRUE(step);
    if (!*step) break;
    items.push_back(json::write(**step));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"1", "2", "3"}));

  // The device going (its client and the stream's hold on the queue) ends
  // both loops cleanly.
  stream->reset();
  dev.client.reset();
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, dev.end.join()).value()));
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, hosted->end.join()).value()));
}

TEST_F(LinkServeTest, ACancelOrTheLinksEndStopsTheCallsItServes) {
  auto hosted = dial_and_host(control_text(RemoteControl::Echo));
  ASSERT_TRUE(hosted);
  // The host answers the first echo.
  ASSERT_TRUE(run(recv_envelope(*hosted->device.socket, hosted->device.crypto)));
  auto dev = start_device(std::move(hosted->device));

  // A call the device abandons is cancelled on the host.
  {
    auto held = rt::spawn(ex, [client = dev.client]() { return client->call("Hold", json::Value(nullptr)); });
    ASSERT_TRUE(eventually([&] { return handler->holding == 1; }));
    held.abort();
    ASSERT_TRUE(eventually([&] { return handler->unwound == 1; }));
  }
  // A call still running when the host kicks the device stops with the link.
  auto held = rt::spawn(ex, [client = dev.client]() { return client->call("Hold", json::Value(nullptr)); });
  ASSERT_TRUE(eventually([&] { return handler->holding == 2; }));
  ASSERT_EQ(kick.try_send(KickReason::Close), rt::TrySend::sent);
  EXPECT_TRUE(std::holds_alternative<LinkKicked>(rt::block_on(runtime, hosted->end.join()).value()));
  EXPECT_TRUE(eventually([&] { return handler->unwound == 2; }));
  auto answer = rt::block_on(runtime, held.join()).value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, rpc::RpcErrorKind::ConnectionClosed);
  (void)rt::block_on(runtime, dev.end.join());
}

TEST_F(LinkServeTest, ADeviceThatReadsSlowlyGetsTheLatestValueOnceItCatchesUp) {
  rt::SimClock clock;
  auto hosted = dial_and_host(R"({"id":1,"method":"Latest"})", clock);
  ASSERT_TRUE(hosted);
  const auto next_value = [&]() -> std::uint64_t {
    auto envelope = run(recv_envelope(*hosted->device.socket, hosted->device.crypto));
    EXPECT_TRUE(envelope) << envelope.error().text();
    if (!envelope) return 0;
    auto frame = json::parse(std::string_view(*envelope));
    EXPECT_TRUE(frame);
    const auto* item = frame ? frame->find("item") : nullptr;
    EXPECT_NE(item, nullptr);
    return item ? item->find("n")->as_uint() : 0;
  };
  ASSERT_EQ(next_value(), 0u);

  // The device reads nothing while 100 values are published, each once the
  // stream has taken it or stopped asking.
  constexpr std::uint64_t published = 100;
  for (std::uint64_t v = 1; v <= published; ++v) {
    handler->latest.send(v);
    ASSERT_TRUE(eventually([&] { return handler->latest_taken == v || !handler->latest_waiting; }));
  }
  std::vector<std::uint64_t> seen;
  while (seen.empty() || seen.back() != published) {
    seen.push_back(next_value());
    ASSERT_LE(seen.size(), published) << "past the last value";
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.size(), published / 4) << "stale values were queued for the device";
  // The device hanging up ends the link and the stream.
  hosted->device.socket.reset();
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(rt::block_on(runtime, hosted->end.join()).value()));
}

// Moves simulated time on in one-second steps, letting the loopback
// traffic each step causes settle in real time.
void advance_by(rt::SimClock& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
}

void await_timers(const rt::SimClock& clock, std::size_t n) {
  for (int i = 0; i < 5000 && clock.pending_timers() < n; ++i) std::this_thread::sleep_for(1ms);
}

TEST_F(LinkServeTest, ADeviceLinkDrivenByItsClientOpensWithAnEchoAndEndsRevoked) {
  rt::TaskTracker tasks;
  auto opened = open_client_link(rt::system_clock(), tasks);
  ASSERT_TRUE(opened);
  auto& [dev, client, resumed] = *opened;
  // The host's accept holds the device's opening echo.
  EXPECT_EQ(resumed.first_envelope, control_text(RemoteControl::Echo));
  auto hosted = serve(std::move(resumed), rt::system_clock());

  // Small calls, and one of several fragments each way.
  const std::string big(300000, 'y');
  for (const std::string& text : {std::string("a"), big, std::string("b")}) {
    auto answer = run(client->call("Echo", json::Value(text)));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->as_string(), text);
  }
  // Several calls in flight at once keep their answers apart.
  std::vector<rt::JoinHandle<rpc::RpcResult<json::Value>>> calls;
  for (std::uint64_t i = 0; i < 50; ++i)
    calls.push_back(rt::spawn(ex, [client, i]() { return client->call("Echo", json::Value(i)); }));
  for (std::uint64_t i = 0; i < 50; ++i) {
    auto answer = rt::block_on(runtime, calls[i].join()).value();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::write(*answer), std::to_string(i));
  }

  ASSERT_EQ(kick.try_send(KickReason::Revoke), rt::TrySend::sent);
  EXPECT_TRUE(std::holds_alternative<LinkKicked>(rt::block_on(runtime, hosted.join()).value()));
  auto end = run(dev.end.recv());
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<LinkRevoked>(*end)) << link_end_text(*end);
  run(client->closed());
  auto after = run(client->call("Echo", json::Value(1)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, rpc::RpcErrorKind::ConnectionClosed);
}

TEST_F(LinkServeTest, ADeviceLinkEchoesEveryTenSecondsAndEndsSilentAfter25) {
  rt::SimClock clock;
  rt::TaskTracker tasks;
  auto opened = open_client_link(clock, tasks);
  ASSERT_TRUE(opened);
  auto& [dev, client, resumed] = *opened;
  // The host reads by hand and never answers.
  await_timers(clock, 1);
  advance_by(clock, 10);
  auto echo = run(recv_envelope(*resumed.socket, resumed.crypto));
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, control_text(RemoteControl::Echo));
  advance_by(clock, 14);
  EXPECT_FALSE(dev.end.try_recv());
  advance_by(clock, 1);
  auto end = run(dev.end.recv());
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<LinkSilent>(*end)) << link_end_text(*end);
  run(client->closed());
}

TEST_F(LinkServeTest, TextFromTheHostEndsTheDeviceLinkFailed) {
  rt::TaskTracker tasks;
  auto opened = open_client_link(rt::system_clock(), tasks);
  ASSERT_TRUE(opened);
  auto& [dev, client, resumed] = *opened;
  ASSERT_TRUE(run(resumed.socket->send_message(true, "hello")));
  auto end = run(dev.end.recv());
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<LinkFailed>(*end)) << link_end_text(*end);
  EXPECT_EQ(link_end_text(*end), "failed: invalid frame: text after the handshake");
  run(client->closed());
  // Aborting the timer's tracker on a live link ends it too.
  auto second = open_client_link(rt::system_clock(), tasks);
  ASSERT_TRUE(second);
  tasks.abort_all();
  auto end2 = run(second->dev.end.recv());
  ASSERT_TRUE(end2);
  EXPECT_TRUE(std::holds_alternative<LinkClosed>(*end2)) << link_end_text(*end2);
  run(second->client->closed());
}

}  // namespace
}  // namespace tessarin::remote
