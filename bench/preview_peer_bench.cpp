// Two peer layers on the real WebRTC stack, linked through the fake preview
// coordinator, in a network namespace of their own (loopback plus an ifb
// interface holding 127.0.0.2 for ICE). Figures:
//   connect_ms        p50 of open_remote_stream without a peer until the stream is open
//   channel_mb_per_s  raw 8,197-byte data channel messages, one way
//   stream_mb_per_s   one multiplexed stream over the channel, one way
//   stream_ratio      stream_mb_per_s / channel_mb_per_s
// Targets: connect_ms <= 1000, stream_mb_per_s >= 12.5, stream_ratio >= 0.6.
// Before the JSON line, on standard error: the channel's round trip (one
// 8,197-byte message there, 9 bytes back), which bounds one stream at its
// 65,536-byte window per round trip whatever the multiplexer does.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/coordinator_link.hpp"
#include "engine/previews/data_channel_transport.hpp"
#include "engine/previews/gst_webrtc.hpp"
#include "engine/previews/preview_peers.hpp"
#include "support/fake_preview_coordinator.hpp"

namespace pv = tessarin::engine::previews;
namespace rt = tessarin::rt;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// 33,554,432 bytes, used for both throughput figures so that their ratio compares equal loads.
constexpr std::size_t total_bytes = 32u << 20;
// Errors arrive as the first tuple element instead of as exceptions, so a closed acceptor or an
// ended stream is an ordinary branch in the loops below.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// "sink" reaches a server that counts what it reads.
std::atomic<std::size_t> sunk{0};

// Each accepted connection gets a task of its own, so the loop returns to accepting at once. It
// ends on the first accept error, which closing the acceptor in main brings about.
rt::Awaitable<void> sink_all(pv::Acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  for (;;) {
    pv::Socket socket(rt::io_executor_of(ex));
    auto [ec] = co_await acceptor.async_accept(socket, tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, [s = std::move(socket)]() mutable -> rt::Awaitable<void> {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(buffer), tuple);
        if (rec) co_return;
        // One counter serves all connections and is atomic because main polls it while runtime
        // workers add to it.
        sunk += got;
      }
    });
  }
}

class Sink final : public pv::PreviewServices {
public:
  explicit Sink(pv::Endpoint to) : to_(to) {}
  // Both arguments are ignored: whatever service a peer asks for, it gets a TCP connection to the
  // counting server. That is why main can open "sink" without registering such a service.
  rt::Awaitable<tessarin::Result<pv::Socket>> connect_from(std::optional<std::string>, std::string) override {
    auto socket = co_await pv::connect_tcp(to_);
    co_return socket;
  }

private:
  pv::Endpoint to_;
};

class Tokens final : public tessarin::rpc::device_room::AccessTokenSource {
public:
  rt::Awaitable<std::expected<std::string, tessarin::rpc::AccessTokenError>> access_token() override {
    co_return "tok-preview";
  }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }

private:
  // Holds 0 for good, as nothing here sends a new value, so subscribers see no token change during
  // the run.
  rt::WatchSender<std::uint64_t> changes_{0};
};

class Events final : public pv::PeerConnectionEvents {
public:
  // Set from a stack callback and polled by wait_for on the benchmark's thread, hence the atomic;
  // the channel pointer below needs the mutex for the same reason.
  void on_gathering_complete() override { gathered = true; }
  void on_connection_state(pv::PeerConnectionState) override {}
  void on_data_channel(std::shared_ptr<pv::DataChannel> c) override {
    std::lock_guard lock(mutex);
    channel = std::move(c);
  }
  std::atomic<bool> gathered{false};
  std::mutex mutex;
  std::shared_ptr<pv::DataChannel> channel;
};

// Polls every 5 ms and gives up after 1,000 tries, about 5 s. It returns the same way in both
// cases, so callers that need to know must look at the state themselves. A measured wait can run
// up to one poll long.
template <class F>
void wait_for(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

// Joins two connections in this process by handing the descriptions across directly, with no
// coordinator or multiplexer, so the result is the ceiling the multiplexed stream is compared
// with.
double raw_channel_mb_per_s(rt::Runtime& runtime, double& round_trip_ms) {
  auto stack = pv::gstreamer_webrtc(rt::system_clock());
  auto e1 = std::make_shared<Events>();
  auto e2 = std::make_shared<Events>();
  auto c1 = stack->create_peer_connection({}, e1).value();
  auto c2 = stack->create_peer_connection({}, e2).value();
  // The channel has to exist before the offer is made, because an offer describes only what the
  // connection already carries.
  auto ch1 = c1->create_data_channel(std::string(pv::preview_channel_label)).value();
  (void)rt::block_on(runtime, c1->set_local_description(rt::block_on(runtime, c1->create_offer()).value()));
  // Candidates are not passed on one by one, so the local description may be read only once
  // gathering is complete and it contains them. The answer waits for the same reason.
  wait_for([&] { return e1->gathered.load(); });
  (void)rt::block_on(runtime, c2->set_remote_description(*c1->local_description()));
  (void)rt::block_on(runtime, c2->set_local_description(rt::block_on(runtime, c2->create_answer()).value()));
  wait_for([&] { return e2->gathered.load(); });
  (void)rt::block_on(runtime, c1->set_remote_description(*c2->local_description()));
  std::shared_ptr<pv::DataChannel> ch2;
  // The second side creates no channel; it receives the first side's through on_data_channel, and
  // the pointer is copied under the lock that callback takes.
  wait_for([&] {
    std::lock_guard lock(e2->mutex);
    ch2 = e2->channel;
    return ch2 != nullptr;
  });
  (void)rt::block_on(runtime, ch1->next_event());
  (void)rt::block_on(runtime, ch2->next_event());
  pv::DataChannelTransport sender(ch1);
  pv::DataChannelTransport receiver(ch2);
  // Each trip finishes before the next begins, so the elapsed time divided by 100 is one round
  // trip: 200 ms in all means 2 ms.
  constexpr int round_trips = 100;
  const auto r0 = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    (void)rt::block_on(runtime, sender.send(std::vector<std::uint8_t>(pv::max_channel_message, 1)));
    (void)rt::block_on(runtime, receiver.recv());
    (void)rt::block_on(runtime, receiver.send(std::vector<std::uint8_t>(9, 1)));
    (void)rt::block_on(runtime, sender.recv());
  }
  round_trip_ms = std::chrono::duration<double, std::milli>(Clock::now() - r0).count() / round_trips;
  const auto start = Clock::now();
  // Reading runs as its own task while this thread sends, so received messages are drained during
  // the transfer. It captures locals by reference, so it must be joined before this function
  // returns.
  auto reading = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<std::size_t> {
    std::size_t got = 0;
    while (got < total_bytes) {
      auto frame = co_await receiver.recv();
      if (!frame) break;
      got += frame->size();
    }
    co_return got;
  });
  const std::vector<std::uint8_t> message(pv::max_channel_message, 1);
  // Whole messages overshoot the target a little: at 8,197 bytes it takes 4,094 of them,
  // 33,558,518 bytes, so the reader is sure to reach total_bytes if all arrive.
  for (std::size_t sent = 0; sent < total_bytes; sent += message.size())
    (void)rt::block_on(runtime, sender.send(message));
  // The clock stops when the reader has its bytes, not when the last send returns, since a send
  // may finish with data still queued.
  const auto got = rt::block_on(runtime, reading.join()).value_or(0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)rt::block_on(runtime, c1->close());
  (void)rt::block_on(runtime, c2->close());
  return static_cast<double>(got) / (1 << 20) / seconds;
}

}  // namespace

// Runs twice: the outer process only starts the same program again inside the network namespace,
// and the inner one, recognised by the environment variable, does the measuring. Without that mark
// it would restart itself endlessly.
int main(int, char** argv) {
  constexpr const char* flag = "TESSARIN_PREVIEW_BENCH_NETNS";
  if (!std::getenv(flag)) {
    const std::string source = TESSARIN_SOURCE_DIR;
    // The interface types are tried in turn until one can be created. bash -c takes the word after
    // the script as $0, here this program's path, resolved beforehand because /proc/self means
    // another process inside the shell.
    const std::string command = std::string(flag) + "=1 " + source + "/scripts/isolate bash -c '" +
                                "(ip link add tpv0 type ifb || ip link add tpv0 type dummy || ip link add tpv0 type veth peer name tpv1) && ip addr add 127.0.0.2/8 dev tpv0 && ip link set tpv0 up"
                                " && exec \"$0\"' " + std::filesystem::read_symlink("/proc/self/exe").string();
    (void)argv;
    // std::system gives a wait status, not an exit code. A child that exits with 1 yields 256,
    // whose low byte is 0, so it is mapped to 0 or 1 here.
    return std::system(command.c_str()) == 0 ? 0 : 1;
  }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  auto ex = runtime.executor();
  rt::TaskTracker tasks;
  rt::CancellationToken root;
  tessarin::test::FakePreviewCoordinator coordinator;
  char pattern[] = "/tmp/preview-peer-bench-XXXXXX";
  // mkdtemp writes the final name into its argument, so the pattern must be a writable array.
  const std::filesystem::path dir = mkdtemp(pattern);
  pv::Acceptor acceptor(rt::io_executor_of(ex));
  acceptor.open(tcp::v4());
  // Port 0 lets the kernel choose; side() reads the real port through local_endpoint(), so binding
  // comes first.
  acceptor.bind(pv::Endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  (void)tasks.spawn(ex, sink_all(acceptor, tasks, ex));

  // Builds one device. The queue joins its halves: the peers put signals into the sender and the
  // signalling task takes them from the receiver. Both sides derive their shutdown tokens from
  // root, so one cancel reaches everything.
  auto side = [&](const std::string& id) {
    auto queue = rt::channel<pv::QueuedSignal>(pv::signal_queue_len);
    auto peers = std::make_shared<pv::PreviewPeers>(pv::PreviewPeersOptions{
        .device_id = id,
        .ice_servers = {},
        .services = std::make_shared<Sink>(acceptor.local_endpoint()),
        .signals = queue.sender,
        .shutdown = root.child(),
        .stack = pv::gstreamer_webrtc(rt::system_clock()),
        .executor = ex,
        .clock = rt::system_clock(),
        .tasks = &tasks});
    auto catalog = *pv::PreviewCatalog::open(dir / (id + ".json"), id, id);
    (void)tasks.spawn(ex, pv::run_preview_signaling({.settings = {.base_url = coordinator.base(),
                                                                  .org_id = coordinator.org(),
                                                                  .token_source = std::make_shared<Tokens>()},
                                                     .catalog = catalog,
                                                     .peers = peers,
                                                     .signals = std::move(queue.receiver),
                                                     .shutdown = root.child(),
                                                     .clock = rt::system_clock()}));
    return peers;
  };
  auto a = side("dev-a");
  auto b = side("dev-b");
  // Both devices must be at the coordinator before the first sample, or that sample would include
  // their sign-in.
  wait_for([&] { return coordinator.connected("dev-a") && coordinator.connected("dev-b"); });

  std::vector<double> connects;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    auto stream = rt::block_on(runtime, a->open_remote_stream_within("dev-b", "sink", false, true));
    if (!stream) {
      std::fprintf(stderr, "open failed: %s\n", stream.error().message().c_str());
      return 1;
    }
    connects.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Both sides forget each other so that the next open starts without a peer again; the pause is
    // outside the timing. The ninth connection is kept, because the throughput run needs its
    // stream.
    if (i + 1 < 9) {
      (void)rt::block_on(runtime, a->forget_device("dev-b"));
      (void)rt::block_on(runtime, b->forget_device("dev-a"));
      std::this_thread::sleep_for(200ms);
    } else {
      // One stream over the channel, one way.
      const std::vector<std::uint8_t> chunk(65536, 2);
      // Cleared before the first write so that only this transfer is counted.
      sunk = 0;
      const auto t0 = Clock::now();
      for (std::size_t sent = 0; sent < total_bytes; sent += chunk.size())
        (void)rt::block_on(runtime, stream->write(chunk));
      // A finished write need not have arrived, so the clock runs until the server has counted
      // everything; the rate uses the bytes actually counted.
      wait_for([&] { return sunk.load() >= total_bytes; });
      const double stream_mb = static_cast<double>(sunk.load()) / (1 << 20) /
                               std::chrono::duration<double>(Clock::now() - t0).count();
      // The printed connect time is element 4 of the nine sorted samples, their median.
      std::sort(connects.begin(), connects.end());
      double round_trip_ms = 0;
      const double channel_mb = raw_channel_mb_per_s(runtime, round_trip_ms);
      // A 65,536-byte window is 0.0625 MiB, so a 1 ms round trip caps one stream at 62.5 and a 2
      // ms trip at about 31.
      std::fprintf(stderr, "channel round trip %.2f ms: one stream's window allows at most %.1f MB/s\n",
                   round_trip_ms, 65536.0 / (1 << 20) / (round_trip_ms / 1000));
      std::printf("{\"connect_ms\":%.1f,\"channel_mb_per_s\":%.1f,\"stream_mb_per_s\":%.1f,\"stream_ratio\":%.2f}\n",
                  connects[connects.size() / 2], channel_mb, stream_mb, stream_mb / channel_mb);
    }
  }
  root.cancel();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  tasks.abort_all();
  // The tasks refer to the acceptor, the tracker and other locals of main, so all must have ended
  // before main returns and before the catalog folder goes.
  rt::block_on(runtime, tasks.wait());
  std::filesystem::remove_all(dir);
  return 0;
}
