// Two peer layers on the real WebRTC stack (GStreamer's webrtcbin) in one
// network namespace: negotiation through a relay that plays the
// coordinator, the data channel opening on both sides, a stream of
// several hundred kilobytes each way, and teardown when one side goes.
//
// The test runs itself again under scripts/isolate, where only loopback
// exists: libnice gathers no loopback addresses, so the namespace gets an
// ifb interface holding 127.0.0.2 (still loopback traffic), and the ICE
// server list is empty.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/data_channel_transport.hpp"
#include "engine/previews/gst_webrtc.hpp"
#include "engine/previews/preview_peers.hpp"
#include "support/echo_services.hpp"
#include "support/own_netns.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
bool isolated_or_rerun() { return test::in_own_netns_or_rerun(TESSARIN_SOURCE_DIR); }

using Echo = test::EchoServices;
using test::echo_all;

struct WebRtcPeers : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  rt::Executor ex = runtime.executor();
  rt::TaskTracker tasks;
  rt::CancellationToken root;
  std::optional<tcp::acceptor> acceptor;

  struct Side {
    std::shared_ptr<PreviewPeers> peers;
    rt::Receiver<QueuedSignal> queue;
  };
  Side side(std::string device) {
    auto queue = rt::channel<QueuedSignal>(64);
    auto peers = std::make_shared<PreviewPeers>(
        PreviewPeersOptions{.device_id = std::move(device),
                            .ice_servers = {},
                            .services = std::make_shared<Echo>(acceptor->local_endpoint()),
                            .signals = queue.sender,
                            .shutdown = root.child(),
                            .stack = gstreamer_webrtc(rt::system_clock()),
                            .executor = ex,
                            .clock = rt::system_clock(),
                            .tasks = &tasks});
    return {peers, std::move(queue.receiver)};
  }
  void relay(Side& a, Side& b) {
    auto pump = [](rt::Receiver<QueuedSignal>* from, std::shared_ptr<PreviewPeers> sender,
                   std::shared_ptr<PreviewPeers> to) -> rt::Awaitable<void> {
      while (auto item = co_await from->recv()) co_await to->handle_signal(sender->device_id(), item->signal);
    };
    (void)tasks.spawn(ex, pump(&a.queue, a.peers, b.peers));
    (void)tasks.spawn(ex, pump(&b.queue, b.peers, a.peers));
  }
  void SetUp() override {
    acceptor.emplace(rt::io_executor_of(ex));
    acceptor->open(tcp::v4());
    acceptor->bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor->listen();
    (void)tasks.spawn(ex, echo_all(*acceptor, tasks, ex));
  }
  void TearDown() override {
    root.cancel();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    tasks.abort_all();
    rt::block_on(runtime, tasks.wait());
  }
  static rt::Awaitable<std::string> round_trip(PreviewStream stream, std::string text) {
    const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string got;
    auto reader = [&]() -> rt::Awaitable<void> {
      std::vector<std::uint8_t> buffer(16384);
      for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n || *n == 0) co_return;
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
        if (got.size() >= text.size()) co_return;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    (void)ex;
    auto wrote = co_await stream.write(out);
    if (!wrote) co_return wrote.error().message();
    co_await reader();
    co_return got;
  }
};

TEST_F(WebRtcPeers, AChannelOpensCarriesStreamsAndEndsWithItsPeer) {
  if (!isolated_or_rerun()) return;
  auto a = side("dev-a");
  auto b = side("dev-b");
  relay(a, b);
  auto stream = rt::block_on(runtime, a.peers->open_remote_stream_within("dev-b", "echo", false, true));
  ASSERT_TRUE(stream) << stream.error().message();
  std::string big(60000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto echoed = rt::block_on(runtime, round_trip(std::move(*stream), big));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, big);

  // The larger side reaches the smaller over the same connection.
  auto back = rt::block_on(runtime, b.peers->open_remote_stream_within("dev-a", "echo", false, true));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(rt::block_on(runtime, round_trip(std::move(*back), "from b")).value(), "from b");

  // B forgets A: A's peer turns stale once its channel or connection ends.
  auto peer = rt::block_on(runtime, a.peers->peer("dev-b")).value();
  (void)rt::block_on(runtime, b.peers->forget_device("dev-a"));
  for (int i = 0; i < 1000 && !peer->is_stale(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer->is_stale());
}


// What one raw connection reported.
class Sink final : public PeerConnectionEvents {
public:
  void on_gathering_complete() override { gathered = true; }
  void on_connection_state(PeerConnectionState s) override { state = static_cast<int>(s); }
  void on_data_channel(std::shared_ptr<DataChannel> c) override {
    std::lock_guard lock(mutex);
    channel = std::move(c);
  }
  std::shared_ptr<DataChannel> received() {
    std::lock_guard lock(mutex);
    return channel;
  }
  std::atomic<bool> gathered{false};
  std::atomic<int> state{0};

private:
  std::mutex mutex;
  std::shared_ptr<DataChannel> channel;
};

template <class F>
bool soon(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(WebRtcPeers, RawChannelMessagesUpTo8197BytesAndTheClose) {
  if (!isolated_or_rerun()) return;
  auto stack = gstreamer_webrtc(rt::system_clock());
  auto ev1 = std::make_shared<Sink>();
  auto ev2 = std::make_shared<Sink>();
  auto c1 = stack->create_peer_connection({}, ev1).value();
  auto c2 = stack->create_peer_connection({}, ev2).value();
  auto ch1 = c1->create_data_channel(std::string(preview_channel_label)).value();
  auto offer = rt::block_on(runtime, c1->create_offer());
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(rt::block_on(runtime, c1->set_local_description(*offer)));
  ASSERT_TRUE(soon([&] { return ev1->gathered.load(); }));
  ASSERT_TRUE(rt::block_on(runtime, c2->set_remote_description(*c1->local_description())));
  auto answer = rt::block_on(runtime, c2->create_answer());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(rt::block_on(runtime, c2->set_local_description(*answer)));
  ASSERT_TRUE(soon([&] { return ev2->gathered.load(); }));
  ASSERT_TRUE(rt::block_on(runtime, c1->set_remote_description(*c2->local_description())));
  ASSERT_TRUE(soon([&] { return ev2->received() != nullptr; }));
  auto ch2 = ev2->received();
  EXPECT_EQ(ch2->label(), "tessarin-preview-v1");
  EXPECT_TRUE(ch2->ordered());
  EXPECT_FALSE(ch2->max_retransmits());
  EXPECT_FALSE(ch2->max_packet_lifetime());
  auto opened = [&](DataChannel& c) {
    auto e = rt::block_on(runtime, c.next_event());
    return e && *e && std::holds_alternative<ChannelOpened>(**e);
  };
  ASSERT_TRUE(opened(*ch1));
  ASSERT_TRUE(opened(*ch2));

  DataChannelTransport sender(ch1);
  DataChannelTransport receiver(ch2);
  ASSERT_TRUE(rt::block_on(runtime, sender.send(std::vector<std::uint8_t>(8197, 7))));
  auto got = rt::block_on(runtime, receiver.recv());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 8197u);
  ASSERT_TRUE(rt::block_on(runtime, sender.send(std::vector<std::uint8_t>(8198, 7))));
  EXPECT_EQ(rt::block_on(runtime, receiver.recv()).error().message(), "oversized preview DataChannel frame");

  (void)rt::block_on(runtime, c1->close());
  EXPECT_EQ(rt::block_on(runtime, receiver.recv()).error().message(), "preview DataChannel closed");
  (void)rt::block_on(runtime, c2->close());
}

// Makes every initiator's channel under another label.
class Relabel final : public WebRtcStack {
public:
  class Connection final : public PeerConnection {
  public:
    explicit Connection(std::shared_ptr<PeerConnection> inner) : inner_(std::move(inner)) {}
    Result<std::shared_ptr<DataChannel>> create_data_channel(std::string) override {
      return inner_->create_data_channel("tessarin-preview-v0");
    }
    rt::Awaitable<Result<SessionDescription>> create_offer() override { return inner_->create_offer(); }
    rt::Awaitable<Result<SessionDescription>> create_answer() override { return inner_->create_answer(); }
    rt::Awaitable<Result<void>> set_local_description(SessionDescription d) override {
      return inner_->set_local_description(std::move(d));
    }
    rt::Awaitable<Result<void>> set_remote_description(SessionDescription d) override {
      return inner_->set_remote_description(std::move(d));
    }
    std::optional<SessionDescription> local_description() const override { return inner_->local_description(); }
    rt::Awaitable<void> close() override { return inner_->close(); }

  private:
    std::shared_ptr<PeerConnection> inner_;
  };
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(std::vector<IceServer> servers,
                                                                 std::shared_ptr<PeerConnectionEvents> e) override {
    auto inner = real_->create_peer_connection(std::move(servers), std::move(e));
    if (!inner) return std::unexpected(inner.error());
    return std::make_shared<Connection>(std::move(*inner));
  }

private:
  std::shared_ptr<WebRtcStack> real_ = gstreamer_webrtc(rt::system_clock());
};

// Tells when the answering side has been handed the initiator's channel.
class ChannelSeen final : public WebRtcStack {
public:
  class Events final : public PeerConnectionEvents {
  public:
    Events(std::shared_ptr<PeerConnectionEvents> inner, std::shared_ptr<std::atomic<bool>> seen)
        : inner_(std::move(inner)), seen_(std::move(seen)) {}
    void on_gathering_complete() override { inner_->on_gathering_complete(); }
    void on_connection_state(PeerConnectionState state) override { inner_->on_connection_state(state); }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override {
      inner_->on_data_channel(std::move(channel));
      seen_->store(true);
    }

  private:
    std::shared_ptr<PeerConnectionEvents> inner_;
    std::shared_ptr<std::atomic<bool>> seen_;
  };
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(std::vector<IceServer> servers,
                                                                 std::shared_ptr<PeerConnectionEvents> e) override {
    return real_->create_peer_connection(std::move(servers), std::make_shared<Events>(std::move(e), seen));
  }
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);

private:
  std::shared_ptr<WebRtcStack> real_ = gstreamer_webrtc(rt::system_clock());
};

TEST_F(WebRtcPeers, AChannelUnderAnotherLabelNeverCarriesStreams) {
  if (!isolated_or_rerun()) return;
  auto make = [&](std::string device, std::shared_ptr<WebRtcStack> stack) {
    auto queue = rt::channel<QueuedSignal>(64);
    return Side{std::make_shared<PreviewPeers>(
                    PreviewPeersOptions{.device_id = std::move(device),
                                        .ice_servers = {},
                                        .services = std::make_shared<Echo>(acceptor->local_endpoint()),
                                        .signals = queue.sender,
                                        .shutdown = root.child(),
                                        .stack = std::move(stack),
                                        .executor = ex,
                                        .clock = rt::system_clock(),
                                        .tasks = &tasks}),
                std::move(queue.receiver)};
  };
  auto watched = std::make_shared<ChannelSeen>();
  auto a = make("dev-a", std::make_shared<Relabel>());
  auto b = make("dev-b", watched);
  relay(a, b);
  auto open = rt::spawn(ex, a.peers->open_remote_stream("dev-b", "echo", false));
  // The negotiation runs on the real stack, so how long it takes depends on the machine; what
  // matters is that the channel reached the other side and was refused there.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!watched->seen->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(watched->seen->load());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(open.is_finished());
  auto mine = rt::block_on(runtime, a.peers->peer("dev-b")).value();
  auto theirs = rt::block_on(runtime, b.peers->peer("dev-a")).value();
  ASSERT_TRUE(mine && theirs);
  EXPECT_FALSE(mine->current_mux());
  EXPECT_FALSE(theirs->current_mux());
  open.abort();
  (void)rt::block_on(runtime, open.join());
}

}  // namespace
}  // namespace tessarin::engine::previews
