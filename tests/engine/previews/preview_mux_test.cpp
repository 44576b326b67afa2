// The preview multiplexer's connection and streams. Most cases put one
// PreviewMux on one end of a socket pair and play the other side frame by
// frame on the other end, so that ids, chunking, credits and the protocol
// errors that end a connection are seen on the wire; the last ones run
// real pumps on both sides through the loopback pair to an echo server.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/preview_mux.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::uint8_t k(FrameKind kind) { return static_cast<std::uint8_t>(kind); }

// Echoes every connection until its end of input, then closes it.
rt::Awaitable<void> echo(Socket socket) {
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;
    auto [wec, put] = co_await asio::async_write(socket, asio::buffer(buffer.data(), got), use_tuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Awaitable<void> accept_echo(Acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  for (;;) {
    Socket socket(rt::io_executor_of(ex));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, echo(std::move(socket)));
  }
}

// "echo" reaches the echo server, "slow" answers only after 6 s on the
// test clock, anything else is refused. Records who asked.
class FakeServices final : public PreviewServices {
public:
  FakeServices(Endpoint echo, const rt::Clock& clock) : echo_(echo), clock_(clock) {}
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string id) override {
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(peer.value_or("-"));
    }
    if (id == "slow") co_await rt::sleep(clock_, 6s);
    if (id == "echo" || id == "slow") co_return co_await connect_tcp(echo_);
    co_return fail("no such service");
  }
  std::vector<std::string> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

private:
  Endpoint echo_;
  const rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> peers_;
};

struct MuxFixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::SimClock clock;
  rt::TaskTracker tasks;
  rt::CancellationToken root;
  Acceptor acceptor{rt::io_executor_of(runtime.executor())};
  std::shared_ptr<FakeServices> services;
  std::optional<PipeTransport<PipeSocket>> peer;  // the far side, played by the test

  MuxFixture() {
    acceptor.open(tcp::v4());
    acceptor.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    services = std::make_shared<FakeServices>(acceptor.local_endpoint(), clock);
    (void)tasks.spawn(runtime.executor(), accept_echo(acceptor, tasks, runtime.executor()));
  }
  ~MuxFixture() override {
    root.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tasks.abort_all();
    rt::block_on(runtime, tasks.wait());
  }

  PreviewMux start(bool odd_ids, std::optional<std::uint64_t> first_id = std::nullopt) {
    PipeSocket ours(rt::io_executor_of(runtime.executor()));
    PipeSocket theirs(rt::io_executor_of(runtime.executor()));
    asio::local::connect_pair(ours, theirs);
    peer.emplace(std::move(theirs));
    return PreviewMux::start(runtime.executor(),
                             {.transport = std::make_shared<PipeTransport<PipeSocket>>(std::move(ours)),
                              .services = services,
                              .odd_ids = odd_ids,
                              .token = root.child(),
                              .clock = clock,
                              .tasks = &tasks,
                              .first_stream_id = first_id});
  }

  void send(MuxFrame frame) { ASSERT_TRUE(rt::block_on(runtime, peer->send(encode_frame(frame)))); }
  MuxFrame recv() {
    auto got = rt::block_on(runtime, peer->recv());
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    return decode_frame(*got).value();
  }
  // The next frame of stream `id`, past the goodbyes of earlier streams.
  MuxFrame recv_for(std::uint32_t id) {
    for (;;) {
      MuxFrame frame = recv();
      if (frame.stream_id == id || frame.kind == 0) return frame;
    }
  }
  MuxFrame recv_open() {
    for (;;) {
      MuxFrame frame = recv();
      if (frame.kind == k(FrameKind::Open) || frame.kind == k(FrameKind::OpenUpgrade) || frame.kind == 0) return frame;
    }
  }
  // Whether the far side's carrier ends (the connection went away).
  bool far_side_ends() {
    for (int i = 0; i < 20; ++i) {
      auto got = rt::block_on(runtime, peer->recv());
      if (!got) return true;
    }
    return false;
  }

  rt::JoinHandle<Result<PreviewStream>> open(const PreviewMux& mux, std::string id, bool upgrade = false) {
    return rt::spawn(runtime.executor(), mux.open_stream(std::move(id), upgrade));
  }
  Result<PreviewStream> finish(rt::JoinHandle<Result<PreviewStream>>& handle) {
    return rt::block_on(runtime, handle.join());
  }
  // Opens `id` and has the far side accept it; the stream id used.
  std::pair<PreviewStream, std::uint32_t> accepted(const PreviewMux& mux, std::string id, bool upgrade = false) {
    auto handle = open(mux, id, upgrade);
    const MuxFrame open_frame = recv_open();
    EXPECT_EQ(open_frame.kind, upgrade ? k(FrameKind::OpenUpgrade) : k(FrameKind::Open));
    EXPECT_EQ(open_frame.payload, bytes(id));
    send({k(FrameKind::Accept), open_frame.stream_id, {}});
    return {finish(handle).value(), open_frame.stream_id};
  }
  // Advances the test clock until `handle` is done.
  Result<PreviewStream> finish_advancing(rt::JoinHandle<Result<PreviewStream>>& handle) {
    auto joined = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<Result<PreviewStream>> {
      Result<PreviewStream> value = co_await handle.join();
      co_return value;
    });
    for (int i = 0; i < 200 && !joined.is_finished(); ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    return rt::block_on(runtime, joined.join());
  }
};

TEST_F(MuxFixture, StreamIdsFollowTheSideParityAndServiceIdsAreChecked) {
  PreviewMux odd = start(true);
  std::vector<std::uint32_t> ids;
  std::vector<PreviewStream> streams;
  auto keep = [&](std::pair<PreviewStream, std::uint32_t> opened) {
    streams.push_back(std::move(opened.first));
    return opened.second;
  };
  for (int i = 0; i < 3; ++i) ids.push_back(keep(accepted(odd, "echo")));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 5}));
  for (const std::string& bad : {std::string(), std::string(129, 'a')}) {
    auto handle = open(odd, bad);
    EXPECT_EQ(finish(handle).error().message(), "invalid preview service id");
  }
  EXPECT_EQ(keep(accepted(odd, std::string(128, 'a'))), 7u) << "a refused service id uses no stream id";

  PreviewMux even = start(false);
  ids.clear();
  for (int i = 0; i < 3; ++i) ids.push_back(keep(accepted(even, "echo")));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4, 6}));

  PreviewMux late = start(true, last_stream_id);
  EXPECT_EQ(keep(accepted(late, "echo")), last_stream_id);
  for (int i = 0; i < 2; ++i) {
    auto handle = open(late, "echo");
    EXPECT_EQ(finish(handle).error().message(), "preview stream ids exhausted");
  }
}

TEST_F(MuxFixture, WritesBecomeDataFramesUnderTheWindowThenEnd) {
  PreviewMux mux = start(true);
  for (bool upgrade : {false, true}) {
    auto [stream, id] = accepted(mux, "echo", upgrade);
    std::vector<std::uint8_t> sent(20000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(rt::block_on(runtime, stream.write(sent)));
    stream.shutdown();
    std::vector<std::uint8_t> got;
    for (;;) {
      MuxFrame frame = recv_for(id);
      if (frame.kind == (upgrade ? k(FrameKind::EndUpgrade) : k(FrameKind::End))) break;
      ASSERT_EQ(frame.kind, upgrade ? k(FrameKind::DataUpgrade) : k(FrameKind::Data));
      ASSERT_LE(frame.payload.size(), max_frame_payload);
      got.insert(got.end(), frame.payload.begin(), frame.payload.end());
    }
    EXPECT_EQ(got, sent);
  }

  // With no Credit coming back, no more than the window's 65536 bytes go
  // out (a read that would not fit waits whole); a Credit lets more through.
  auto [stream, id] = accepted(mux, "echo");
  const std::vector<std::uint8_t> plenty(300000, 1);
  auto writer = rt::spawn(runtime.executor(), stream.write(plenty));
  std::size_t before_credit = 0;
  while (before_credit + max_frame_payload <= stream_window) before_credit += recv_for(id).payload.size();
  EXPECT_LE(before_credit, stream_window);
  send(credit_frame(id, static_cast<std::uint32_t>(before_credit)));
  EXPECT_EQ(recv_for(id).kind, k(FrameKind::Data));
  // A Credit that would take the window past 65536 ends the connection.
  send(credit_frame(id, stream_window));
  EXPECT_TRUE(far_side_ends());
  EXPECT_TRUE(mux.is_closed());
  (void)rt::block_on(runtime, writer.join());
}

TEST_F(MuxFixture, OpenAnswersResetTimeoutAndClose) {
  PreviewMux mux = start(true);
  {
    auto handle = open(mux, "echo");
    const MuxFrame open_frame = recv_open();
    send({k(FrameKind::Reset), open_frame.stream_id, bytes("ignored")});
    EXPECT_EQ(finish(handle).error().message(), "preview service unavailable");
  }
  {
    auto handle = open(mux, "echo");
    const MuxFrame open_frame = recv_open();
    EXPECT_EQ(finish_advancing(handle).error().message(), "deadline has elapsed");
    const MuxFrame reset = recv_for(open_frame.stream_id);
    EXPECT_EQ(reset.kind, k(FrameKind::Reset));
    EXPECT_EQ(reset.stream_id, open_frame.stream_id);
  }
  {
    auto handle = open(mux, "echo");
    (void)recv_open();
    root.cancel();
    EXPECT_EQ(finish(handle).error().message(), "channel closed");
    EXPECT_TRUE(mux.is_closed());
    auto later = open(mux, "echo");
    EXPECT_EQ(finish(later).error().message(), "preview connection closed");
  }
}

TEST_F(MuxFixture, ProtocolErrorsEndTheConnectionAndStrayFramesDoNot) {
  struct Case {
    const char* name;
    std::function<MuxFrame(std::uint32_t live)> frame;
  };
  const std::vector<Case> cases = {
      {"unknown kind on a live stream", [](std::uint32_t id) { return MuxFrame{10, id, {}}; }},
      {"credit of 3 bytes", [](std::uint32_t id) { return MuxFrame{k(FrameKind::Credit), id, {0, 0, 1}}; }},
      {"credit of 0", [](std::uint32_t id) { return credit_frame(id, 0); }},
      {"credit of 65537", [](std::uint32_t id) { return credit_frame(id, 65537); }},
      {"empty data", [](std::uint32_t id) { return MuxFrame{k(FrameKind::Data), id, {}}; }},
      {"open of our own parity", [](std::uint32_t) { return MuxFrame{k(FrameKind::Open), 9, bytes("echo")}; }},
      {"open of stream 0", [](std::uint32_t) { return MuxFrame{k(FrameKind::Open), 0, bytes("echo")}; }},
      {"open with a bad name", [](std::uint32_t) { return MuxFrame{k(FrameKind::Open), 8, {0xff, 0xfe}}; }},
  };
  for (const Case& c : cases) {
    PreviewMux mux = start(true);
    auto [stream, id] = accepted(mux, "echo");
    // Frames for streams that are not live are dropped, whatever their kind.
    send({10, 99, {}});
    send({k(FrameKind::Data), 101, bytes("x")});
    send({k(FrameKind::Data), id, bytes("still up")});
    std::vector<std::uint8_t> got(8);
    EXPECT_EQ(rt::block_on(runtime, stream.read_some(got)).value(), 8u) << c.name;
    EXPECT_EQ(recv_for(id).kind, k(FrameKind::Credit)) << c.name;
    send(c.frame(id));
    EXPECT_TRUE(far_side_ends()) << c.name;
    EXPECT_TRUE(mux.is_closed()) << c.name;
  }
}

TEST_F(MuxFixture, ServesOpensOfTheOtherSide) {
  PreviewMux mux = start(true);
  // An accepted stream to the echo server, closed cleanly from both ends.
  send({k(FrameKind::Open), 2, bytes("echo")});
  EXPECT_EQ(recv_for(2).kind, k(FrameKind::Accept));
  send({k(FrameKind::Data), 2, bytes("hello")});
  send({k(FrameKind::End), 2, {}});
  std::string echoed;
  bool credited = false;
  for (;;) {
    MuxFrame frame = recv_for(2);
    if (frame.kind == k(FrameKind::Credit)) credited = true;
    if (frame.kind == k(FrameKind::Data)) {
      echoed.append(frame.payload.begin(), frame.payload.end());
      send(credit_frame(2, static_cast<std::uint32_t>(frame.payload.size())));
    }
    if (frame.kind == k(FrameKind::End)) break;
    ASSERT_NE(frame.kind, k(FrameKind::Reset));
  }
  EXPECT_EQ(echoed, "hello");
  EXPECT_TRUE(credited);

  // A service that cannot be reached, and one slower than 5 s, are reset.
  send({k(FrameKind::Open), 4, bytes("nothing")});
  MuxFrame refused = recv_for(4);
  EXPECT_EQ(refused.kind, k(FrameKind::Reset));
  EXPECT_EQ(refused.stream_id, 4u);
  send({k(FrameKind::Open), 6, bytes("slow")});
  auto reply = rt::spawn(runtime.executor(), peer->recv());
  for (int i = 0; i < 200 && !reply.is_finished(); ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  MuxFrame slow = decode_frame(rt::block_on(runtime, reply.join()).value()).value();
  EXPECT_EQ(slow.kind, k(FrameKind::Reset));
  EXPECT_EQ(slow.stream_id, 6u);

  // 64 live streams in both directions: the next Open of either side is
  // refused while the connection stays up; one ending frees a place.
  std::vector<PreviewStream> ours;
  for (int i = 0; i < 63; ++i) ours.push_back(accepted(mux, "echo").first);
  send({k(FrameKind::Open), 8, bytes("echo")});
  EXPECT_EQ(recv_for(8).kind, k(FrameKind::Accept));
  auto full = open(mux, "echo");
  EXPECT_EQ(finish(full).error().message(), "preview stream limit reached");
  send({k(FrameKind::Open), 10, bytes("echo")});
  MuxFrame over = recv_for(10);
  EXPECT_EQ(over.kind, k(FrameKind::Reset));
  EXPECT_EQ(over.stream_id, 10u);
  EXPECT_FALSE(mux.is_closed());
  send({k(FrameKind::Reset), 8, {}});
  for (int i = 0; i < 1000 && mux.live_streams() == max_mux_streams; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(mux.live_streams(), max_mux_streams - 1);
}

// A stream dropped before its end (here: its service refused it) is reset
// only: closing its pipe must not pass for the end of its bytes.
TEST_F(MuxFixture, ARefusedOpenIsResetAndNeverEnded) {
  PreviewMux mux = start(true);
  for (std::uint32_t id = 2; id <= 400; id += 2) {
    send({k(FrameKind::Open), id, bytes("nothing")});
    MuxFrame refused = recv_for(id);
    ASSERT_EQ(refused.kind, k(FrameKind::Reset)) << "stream " << id;
  }
  EXPECT_FALSE(mux.is_closed());
}

TEST_F(MuxFixture, LoopbackPairCarriesBytesBothWaysAndEndsCleanly) {
  PreviewMux mux = start_loopback_pair(runtime.executor(), services, root, clock, tasks).value();
  auto run = [&]() -> rt::Awaitable<std::string> {
    Result<PreviewStream> opened = co_await mux.open_stream("echo", false);
    if (!opened) co_return "open: " + opened.error().message();
    PreviewStream stream = std::move(*opened);
    // Far more than the window and the pipes hold, so the echo only
    // completes if credits flow both ways while both sides are busy.
    std::vector<std::uint8_t> sent(700000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 251);
    auto writer = [&]() -> rt::Awaitable<Result<void>> {
      Result<void> done = co_await stream.write(sent);
      stream.shutdown();
      co_return done;
    };
    std::vector<std::uint8_t> got;
    auto reader = [&]() -> rt::Awaitable<Result<void>> {
      std::vector<std::uint8_t> buffer(10000);
      for (;;) {
        Result<std::size_t> n = co_await stream.read_some(buffer);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return Result<void>{};
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto [w, r] = co_await (writer() && reader());
    if (!w || !r) co_return "copy failed";
    co_return got == sent ? "echoed" : "different bytes";
  };
  EXPECT_EQ(rt::block_on(runtime, run()).value(), "echoed");
  for (int i = 0; i < 1000 && mux.live_streams() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(mux.live_streams(), 0u) << "a stream closed from both ends leaves the table";
  EXPECT_EQ(services->peers(), std::vector<std::string>{"-"});

  // Through a device's PeerServices every request names that device.
  PeerServices laptop("laptop", services);
  auto via_peer = [&]() -> rt::Awaitable<bool> {
    Result<Socket> a = co_await laptop.connect("echo");
    Result<Socket> b = co_await laptop.connect_from("desktop", "echo");
    co_return a.has_value() && b.has_value();
  };
  EXPECT_TRUE(rt::block_on(runtime, via_peer()).value());
  EXPECT_EQ(services->peers(), (std::vector<std::string>{"-", "laptop", "laptop"}));
}

// Hands every third frame on only after a few turns of the executor, so that
// frames of other tasks pile up in the queue behind one on its way.
class Dawdling final : public MuxTransport {
public:
  explicit Dawdling(PipeSocket socket) : inner_(std::move(socket)) {}
  rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> frame) override {
    if (++sends_ % 3 == 0)
      for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto sent = co_await inner_.send(std::move(frame));
    co_return sent;
  }
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv() override { return inner_.recv(); }

private:
  PipeTransport<PipeSocket> inner_;
  std::atomic<std::uint64_t> sends_{0};
};

TEST_F(MuxFixture, ManyStreamsAtOnceKeepTheirBytesInOrder) {
  PipeSocket first(rt::io_executor_of(runtime.executor()));
  PipeSocket second(rt::io_executor_of(runtime.executor()));
  asio::local::connect_pair(first, second);
  auto side = [&](PipeSocket end, bool odd) {
    return PreviewMux::start(runtime.executor(), {.transport = std::make_shared<Dawdling>(std::move(end)),
                                                  .services = services,
                                                  .odd_ids = odd,
                                                  .token = root.child(),
                                                  .clock = clock,
                                                  .tasks = &tasks,
                                                  .first_stream_id = std::nullopt});
  };
  PreviewMux mux = side(std::move(first), true);
  (void)side(std::move(second), false);
  auto one = [&](int n) -> rt::Awaitable<bool> {
    Result<PreviewStream> opened = co_await mux.open_stream("echo", false);
    if (!opened) co_return false;
    PreviewStream stream = std::move(*opened);
    std::vector<std::uint8_t> sent(150000 + 977 * n);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>((i * (n + 3)) % 253);
    auto writer = [&]() -> rt::Awaitable<Result<void>> {
      // Uneven writes, so that frames of every size go out.
      for (std::size_t at = 0; at < sent.size();) {
        const std::size_t len = std::min<std::size_t>(sent.size() - at, 1 + (at * 7 + n) % 20000);
        Result<void> done = co_await stream.write(std::span<const std::uint8_t>(sent.data() + at, len));
        if (!done) co_return done;
        at += len;
      }
      stream.shutdown();
      co_return Result<void>{};
    };
    std::vector<std::uint8_t> got;
    auto reader = [&]() -> rt::Awaitable<Result<void>> {
      std::vector<std::uint8_t> buffer(5000);
      for (;;) {
        Result<std::size_t> read = co_await stream.read_some(buffer);
        if (!read) co_return std::unexpected(read.error());
        if (*read == 0) co_return Result<void>{};
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(*read));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto [w, r] = co_await (writer() && reader());
    co_return w && r && got == sent;
  };
  std::vector<rt::JoinHandle<bool>> runs;
  for (int n = 0; n < 12; ++n) runs.push_back(rt::spawn(runtime.executor(), one(n)));
  for (int n = 0; n < 12; ++n) EXPECT_TRUE(rt::block_on(runtime, runs[n].join()).value_or(false)) << "stream " << n;
  EXPECT_FALSE(mux.is_closed());
}

}  // namespace
}  // namespace tessarin::engine::previews
