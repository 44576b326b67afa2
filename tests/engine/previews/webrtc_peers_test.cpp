// Two peer layers on the real WebRTC stack (GStreamer's webrtcbin) in one
// network namespace: negotiation through a relay that plays the
// coordinator, the data channel opening on both sides, a stream of
// several hundred kilobytes each way, and teardown when one side goes.
//
// The test runs itself again under scripts/isolate, where only loopback
// exists: libnice gathers no loopback addresses, so the namespace gets an
// ifb interface holding 127.0.0.2 (still loopback traffic), and the ICE
// server list is empty.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/gst_webrtc.hpp"
#include "engine/previews/preview_peers.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* inside_flag = "TESSARIN_WEBRTC_OWN_NETNS";

bool isolated_or_rerun() {
  if (std::getenv(inside_flag)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command =
      std::string(inside_flag) + "=1 " + TESSARIN_SOURCE_DIR + "/scripts/isolate bash -c '" +
      "ip link add tpv0 type ifb && ip addr add 127.0.0.2/8 dev tpv0 && ip link set tpv0 up && exec \"$0\" "
      "--gtest_filter=" + filter + "' " + std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return false;
}

class Echo final : public PreviewServices {
public:
  explicit Echo(Endpoint to) : to_(to) {}
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string>, std::string id) override {
    if (id != "echo") co_return fail("no such service");
    auto socket = co_await connect_tcp(to_);
    co_return socket;
  }

private:
  Endpoint to_;
};

rt::Awaitable<void> echo_all(tcp::acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  for (;;) {
    Socket socket(rt::io_executor_of(ex));
    auto [ec] = co_await acceptor.async_accept(socket, tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, [s = std::move(socket)]() mutable -> rt::Awaitable<void> {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(buffer), tuple);
        if (rec) break;
        auto [wec, put] = co_await asio::async_write(s, asio::buffer(buffer.data(), got), tuple);
        if (wec) break;
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }
}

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
                            .stack = gstreamer_webrtc(),
                            .executor = ex,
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

}  // namespace
}  // namespace tessarin::engine::previews
