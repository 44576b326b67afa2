// The peer layer on an in-memory WebRTC stack: negotiation roles and
// failure texts, the peer table's limits, remote streams carried by a real
// PreviewMux over the fake data channel, and the waits of
// open_remote_stream on the test clock.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/data_channel_transport.hpp"
#include "engine/previews/preview_peers.hpp"
#include "fake_webrtc.hpp"
#include "support/eventually.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Runs one or two PreviewPeers in a single process, joined by a shared fake WebRTC stack. The
// fixture gives each side its own signal queue, and a test either drains that queue to inspect the
// messages or calls relay to pass them to the other side. Opened streams end at a local TCP echo
// server reached through EchoServices, so one round trip covers negotiation, multiplexing and the
// service connection. Timeouts follow a simulated clock that the tests advance by hand, while
// short real sleeps give the worker threads time to act.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "echo" reaches an echo server; records the peers that asked.
class EchoServices final : public PreviewServices {
public:
  explicit EchoServices(Endpoint echo) : echo_(echo) {}
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string id) override {
    {
      // The lock sits in its own block so that it is released before the first co_await; a
      // suspended coroutine may resume on another worker thread, and a mutex must be unlocked by
      // the thread that locked it.
      std::lock_guard lock(mutex_);
      // The caller is recorded before the id is checked, so refused requests count too. A request
      // without a peer is stored as "-".
      peers_.push_back(peer.value_or("-"));
    }
    if (id != "echo") co_return fail("no such service");
    auto socket = co_await connect_tcp(echo_);
    co_return socket;
  }
  std::vector<std::string> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

private:
  Endpoint echo_;
  mutable std::mutex mutex_;
  std::vector<std::string> peers_;
};

// Accepts until the acceptor fails and gives each connection its own task, so a slow client
// doesn't hold up the next one. The acceptor and the tracker are taken by reference and must
// outlive this coroutine.
rt::Awaitable<void> echo_all(tcp::acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  for (;;) {
    Socket socket(rt::io_executor_of(ex));
    // use_tuple returns the error as a value instead of throwing, so closing the acceptor in the
    // fixture's destructor ends this loop quietly.
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, [s = std::move(socket)]() mutable -> rt::Awaitable<void> {
      std::vector<std::uint8_t> buffer(16384);
      for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(buffer), use_tuple);
        if (rec) break;
        auto [wec, put] = co_await asio::async_write(s, asio::buffer(buffer.data(), got), use_tuple);
        if (wec) break;
      }
      boost::system::error_code ignored;
      // The client's end of input stops the read loop; closing the sending half passes that end
      // back, and round_trip waits for it as a read of 0 bytes.
      s.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }
}

using test::eventually;

struct PeersFixture : ::testing::Test {
  // Declared first and so destroyed last, because the acceptor and the tasks below run on its
  // executor.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::Executor ex = runtime.executor();
  rt::SimClock clock;
  rt::TaskTracker tasks;
  // Each side gets a child of this token, so one cancel stops the networking of all sides at once.
  rt::CancellationToken root;
  tcp::acceptor acceptor{rt::io_executor_of(runtime.executor())};
  std::shared_ptr<EchoServices> services;
  std::shared_ptr<test::FakeWebRtc> stack = std::make_shared<test::FakeWebRtc>();

  // One simulated device: its peer table and the receiving end of the signals it wants delivered.
  struct Side {
    std::shared_ptr<PreviewPeers> peers;
    rt::Receiver<QueuedSignal> queue;
  };

  PeersFixture() {
    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port; services then learns the real one from
    // local_endpoint.
    acceptor.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    services = std::make_shared<EchoServices>(acceptor.local_endpoint());
    (void)tasks.spawn(ex, echo_all(acceptor, tasks, ex));
  }
  // The order matters: stop the peers, end the accept loop, abort what is left, then wait. Without
  // the wait, tasks could still use the acceptor, the clock or the tracker while the members are
  // being destroyed.
  ~PeersFixture() override {
    root.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tasks.abort_all();
    rt::block_on(runtime, tasks.wait());
  }

  Side side(std::string device) {
    // 64 slots hold what a test leaves unread; the sixteen-peer test, for one, queues 18 answers
    // without draining.
    auto queue = rt::channel<QueuedSignal>(64);
    auto peers = std::make_shared<PreviewPeers>(PreviewPeersOptions{.device_id = std::move(device),
                                                                    .services = services,
                                                                    .signals = queue.sender,
                                                                    .shutdown = root.child(),
                                                                    .stack = stack,
                                                                    .executor = ex,
                                                                    .clock = clock,
                                                                    .tasks = &tasks});
    return {peers, std::move(queue.receiver)};
  }
  // Plays the coordinator between two sides: what one queues, the other handles.
  void relay(Side& a, Side& b) {
    // The lambda captures nothing and takes its inputs as parameters, since a coroutine copies
    // parameters into its frame while captures would vanish with the lambda when relay returns.
    auto pump = [](rt::Receiver<QueuedSignal>* from, std::shared_ptr<PreviewPeers> sender,
                   std::shared_ptr<PreviewPeers> to) -> rt::Awaitable<void> {
      while (auto item = co_await from->recv()) co_await to->handle_signal(sender->device_id(), item->signal);
    };
    (void)tasks.spawn(ex, pump(&a.queue, a.peers, b.peers));
    (void)tasks.spawn(ex, pump(&b.queue, b.peers, a.peers));
  }
  template <class T>
  auto run(rt::Awaitable<T> work) {
    // Blocks the test's own thread until the work finishes on the runtime, so it must not be
    // called from a task running there.
    return rt::block_on(runtime, std::move(work));
  }
  // Gives null while the table has no entry for the device, which the tests use to poll for a
  // peer's arrival.
  std::shared_ptr<const PreviewPeer> peer_of(Side& s, std::string device) {
    return run(s.peers->peer(std::move(device))).value();
  }
  // Flattens the result to text, "ok" or the error message, so that a failed expectation prints
  // the reason.
  std::string negotiate(Side& s, std::string from, Signal signal) {
    auto outcome = run(s.peers->negotiate(std::move(from), std::move(signal)));
    return outcome ? "ok" : outcome.error().message();
  }
  // Takes what is queued now without waiting. A test whose signals come from another task must
  // first wait for ready_now.
  static std::vector<QueuedSignal> drain(Side& s) {
    std::vector<QueuedSignal> out;
    while (auto item = s.queue.try_recv()) out.push_back(std::move(*item));
    return out;
  }
  // Writes the text, ends its own direction, then collects the echo until the far end closes.
  // Errors come back as the returned text, so they show up in the caller's comparison. The text is
  // taken by value because the span must stay valid across the suspensions.
  rt::Awaitable<std::string> round_trip(PreviewStream stream, std::string text) {
    const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto wrote = co_await stream.write(out);
    if (!wrote) co_return wrote.error().message();
    stream.shutdown();
    std::string got;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto n = co_await stream.read_some(buffer);
      if (!n) co_return n.error().message();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return got;
  }
};

// The fake stack answers this description but refuses the next one, which lets a test get past all
// signal checks and still fail inside the stack.
const SessionDescription offer_sdp{"offer", "v=0\r\no=fake 0\r\n"};
const SessionDescription unknown_sdp{"offer", "v=0\r\no=fake 999\r\n"};

TEST_F(PeersFixture, NegotiationChecksInOrder) {
  auto m = side("dev-m");
  // One character over the limit: 129 is refused as a pairing, while the last case below uses 128
  // and gets as far as the stack.
  const std::string long_session(129, 's');
  struct Case {
    std::string from;
    Signal signal;
    std::string error;
  };
  // The local id is "dev-m", so "dev-a" sorts before it and "dev-z" after it. The smaller device
  // offers, the larger one may send "connect" or "answer", and the wrong role is reported before a
  // missing description.
  const std::vector<Case> cases = {
      {"dev-m", {"offer", "s", offer_sdp}, "invalid preview pairing"},
      {"dev-a", {"offer", "", offer_sdp}, "invalid preview pairing"},
      {"dev-a", {"offer", long_session, offer_sdp}, "invalid preview pairing"},
      {"dev-z", {"offer", "s", offer_sdp}, "invalid preview offer sender"},
      {"dev-a", {"answer", "s", offer_sdp}, "invalid preview answer sender"},
      {"dev-a", {"connect", "s", std::nullopt}, "invalid preview initiator"},
      {"dev-z", {"connect", "s", offer_sdp}, "invalid preview initiator"},
      {"dev-z", {"bye", "s", std::nullopt}, "unknown preview signaling message"},
      {"dev-a", {"offer", "s", std::nullopt}, "missing offer"},
      {"dev-z", {"answer", "s", offer_sdp}, "unexpected preview answer"},
      // The shorter of two ids where one is a prefix of the other offers.
      {"dev", {"offer", std::string(128, 'x'), unknown_sdp}, "fake stack: no such description"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(m, c.from, c.signal), c.error) << c.from << " " << c.signal.kind;
  EXPECT_TRUE(device_id_less("dev", "dev-m"));
  EXPECT_FALSE(device_id_less("dev-m", "dev"));
  // A failed answer leaves the new peer in the table, closed.
  auto stale = peer_of(m, "dev");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->is_stale());
  // None of the refused signals may have queued a reply.
  EXPECT_TRUE(drain(m).empty());
}

TEST_F(PeersFixture, OffersAnswersAndStaleAnswers) {
  auto m = side("dev-m");
  // This side is the smaller: a "connect" from dev-z makes it offer.
  EXPECT_EQ(negotiate(m, "dev-z", {"connect", "s1", std::nullopt}), "ok");
  // Reading the queue right after negotiate is enough, because the offer is queued before
  // negotiate completes.
  auto sent = drain(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "dev-z");
  EXPECT_EQ(sent[0].signal.kind, "offer");
  EXPECT_EQ(sent[0].signal.session, "s1");
  ASSERT_TRUE(sent[0].signal.sdp);
  // The offer already carries its candidates, so the other side needs no further signal to find a
  // route.
  EXPECT_NE(sent[0].signal.sdp->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(stack->last_config().at(0).urls.size(), 2u);
  // The same session again keeps the live peer and sends nothing.
  EXPECT_EQ(negotiate(m, "dev-z", {"connect", "s1", std::nullopt}), "ok");
  EXPECT_TRUE(drain(m).empty());
  // Holding the old peer keeps its token readable after the table has replaced it.
  auto first = peer_of(m, "dev-z");
  // Another session: a new offer, the old peer closed.
  EXPECT_EQ(negotiate(m, "dev-z", {"connect", "s2", std::nullopt}), "ok");
  EXPECT_EQ(drain(m).size(), 1u);
  EXPECT_TRUE(first->token.is_cancelled());
  // The answer to the older offer is stale and leaves the newer peer alone.
  EXPECT_EQ(negotiate(m, "dev-z", {"answer", "s1", SessionDescription{"answer", "v=0\r\no=fake 1\r\n"}}),
            "stale preview answer");
  EXPECT_TRUE(peer_of(m, "dev-z")->is_live());
  // The session matches the live offer this time, so the check gets past "stale" and reports the
  // absent description instead.
  EXPECT_EQ(negotiate(m, "dev-z", {"answer", "s2", std::nullopt}), "missing answer");

  // An offer from a smaller device: answered with the same session; a
  // repeated offer replaces and closes the first peer.
  EXPECT_EQ(negotiate(m, "dev-a", {"offer", "o1", offer_sdp}), "ok");
  auto answer = drain(m);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].signal.kind, "answer");
  EXPECT_EQ(answer[0].signal.session, "o1");
  auto answered = peer_of(m, "dev-a");
  EXPECT_EQ(negotiate(m, "dev-a", {"offer", "o1", offer_sdp}), "ok");
  EXPECT_TRUE(answered->token.is_cancelled());
  // The old pointer is still held, so its address can't be reused and the comparison really tells
  // two peers apart.
  EXPECT_NE(peer_of(m, "dev-a"), answered);
}

TEST_F(PeersFixture, SixteenPeersAtMost) {
  auto m = side("dev-m");
  // The ids dev-a0 to dev-a15 all sort before "dev-m", so each may offer and fills one place in
  // the table.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(negotiate(m, "dev-a" + std::to_string(i), {"offer", "o", offer_sdp}), "ok");
  // Both roles meet the same limit: dev-b would be answered and dev-z would be sent an offer, and
  // neither gets a place.
  EXPECT_EQ(negotiate(m, "dev-b", {"offer", "o", offer_sdp}), "too many preview peers");
  EXPECT_EQ(negotiate(m, "dev-z", {"connect", "c", std::nullopt}), "too many preview peers");
  // A device already in the table can always negotiate again.
  EXPECT_EQ(negotiate(m, "dev-a3", {"offer", "o2", offer_sdp}), "ok");
  (void)run(m.peers->forget_device("dev-a3"));
  // Forgetting dev-a3 freed its place, so the device refused above now fits.
  EXPECT_EQ(negotiate(m, "dev-b", {"offer", "o", offer_sdp}), "ok");
}

TEST_F(PeersFixture, GatheringThatDoesNotFinish) {
  auto m = side("dev-m");
  stack->gathers = false;
  auto pending = rt::spawn(ex, m.peers->negotiate("dev-z", {"connect", "s1", std::nullopt}));
  // The clock may move only once the gathering wait has set its timer; advancing earlier would
  // start the 3 seconds late and shift the limit.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(2999ms);
  // Real time for the workers to send an offer too early, if they were going to; the simulated
  // clock stands at 2999 ms meanwhile.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m.queue.try_recv() == std::nullopt);
  // At exactly 3000 ms the wait gives up, and the offer goes out with the candidates found so far.
  clock.advance(1ms);
  ASSERT_TRUE(run(pending.join()));
  EXPECT_EQ(drain(m).size(), 1u);

  // With no candidate at all the same timeout is an error, as an offer without a route would be
  // useless. The failed peer stays in the table as stale.
  stack->candidates = false;
  auto none = rt::spawn(ex, m.peers->negotiate("dev-z", {"connect", "s2", std::nullopt}));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(3s);
  auto outcome = run(none.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "No local preview connection candidates are available");
  EXPECT_TRUE(peer_of(m, "dev-z")->is_stale());
}

TEST_F(PeersFixture, RemoteStreamsBothWaysOverOneChannel) {
  auto a = side("dev-a");
  auto b = side("dev-b");
  relay(a, b);
  // dev-a is the smaller: it offers at once.
  auto stream = run(a.peers->open_remote_stream_within("dev-b", "echo", false, true));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(run(round_trip(std::move(*stream), "hello from a")).value(), "hello from a");
  // Exactly one entry, with dev-a's id: the service side is told which device opened the stream.
  EXPECT_EQ(services->peers(), std::vector<std::string>{"dev-a"});
  // One connection per side. The count stays at 2 for the stream in the other direction and
  // becomes 4 after the reconnect below.
  EXPECT_EQ(stack->created(), 2u);
  // dev-b reaches dev-a over the same connection: no new negotiation.
  auto back = run(b.peers->open_remote_stream_within("dev-a", "echo", false, true));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(run(round_trip(std::move(*back), "and from b")).value(), "and from b");
  EXPECT_EQ(stack->created(), 2u);
  // EchoServices on dev-b knows just "echo", so its refusal has to travel back to the opener
  // instead of leaving it waiting.
  auto refused = run(a.peers->open_remote_stream_within("dev-b", "nothing", false, true));
  ASSERT_FALSE(refused);

  // A disconnect tears the peer down; the next open negotiates anew.
  auto peer = peer_of(a, "dev-b");
  stack->connection(1)->disconnect();
  // Checked without a wait: the peer must be stale and without a mux as soon as disconnect
  // returns.
  EXPECT_TRUE(peer->is_stale());
  EXPECT_FALSE(peer->current_mux());
  clock.advance(10s);  // past the last attempt
  auto again = run(a.peers->open_remote_stream_within("dev-b", "echo", false, true));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(run(round_trip(std::move(*again), "again")).value(), "again");
  EXPECT_EQ(stack->created(), 4u);
}

TEST_F(PeersFixture, TheLargerSideAsksForAnOfferEveryTenSecondsUntilTheDeadline) {
  auto b = side("dev-b");
  // dev-b is the larger id and may not offer, so it can only ask. Nothing relays its signals here,
  // so dev-a never responds.
  auto open = rt::spawn(ex, b.peers->open_remote_stream_within("dev-a", "echo", false, true));
  ASSERT_TRUE(eventually([&] { return b.queue.ready_now(); }));
  auto first = drain(b);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].signal.kind, "connect");
  EXPECT_EQ(first[0].signal.session.size(), 36u);
  EXPECT_FALSE(first[0].signal.sdp);
  // 99 steps of 100 ms reach 9.9 s, where no second request may exist; the single step after the
  // sleep completes the 10 s.
  for (int i = 0; i < 99; ++i) clock.advance(100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(b).empty());
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return b.queue.ready_now(); }));
  auto second = drain(b);
  ASSERT_EQ(second.size(), 1u);
  // Each request opens a new session, so a late reply to an older one can be told apart.
  EXPECT_NE(second[0].signal.session, first[0].signal.session);
  // Small steps with a real pause let the task set its next timer before time moves on. The loop
  // covers up to 20 more simulated seconds and stops once the open has failed.
  for (int i = 0; i < 200 && !open.is_finished(); ++i) {
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  auto outcome = run(open.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), remote_open_timed_out);
  // The device was forgotten: the next open asks at once.
  (void)drain(b);
  auto next = rt::spawn(ex, b.peers->open_remote_stream_within("dev-a", "echo", false, false));
  ASSERT_TRUE(eventually([&] { return b.queue.ready_now(); }));
  // Cancelling during the wait must end the open with its own message, not with the timeout text.
  root.cancel();
  EXPECT_EQ(run(next.join()).error().message(), "preview networking stopped");
}

TEST_F(PeersFixture, MisfitChannelsNeverCarryStreams) {
  struct Case {
    std::string label;
    bool ordered;
    std::optional<std::uint32_t> retransmits;
  };
  // Each case breaks one condition: the label, ordered delivery, or unlimited retransmission.
  const std::vector<Case> cases = {{"other", true, std::nullopt}, {"tessarin-preview-v1", false, std::nullopt},
                                   {"tessarin-preview-v1", true, 3}};
  for (const auto& c : cases) {
    stack->channel_label = c.label;
    stack->channel_ordered = c.ordered;
    stack->channel_retransmits = c.retransmits;
    auto a = side("dev-a");
    auto b = side("dev-b");
    relay(a, b);
    auto open = rt::spawn(ex, a.peers->open_remote_stream("dev-b", "echo", false));
    // dev-b having a peer shows that the offer arrived, so a missing mux below is due to the
    // channel and not to signals that never came.
    ASSERT_TRUE(eventually([&] {
      auto peer = peer_of(b, "dev-a");
      return peer != nullptr;
    }));
    // Absence can't be waited for, so the workers get 100 ms of real time to build a mux wrongly.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(open.is_finished()) << c.label;
    EXPECT_FALSE(peer_of(a, "dev-b")->current_mux());
    EXPECT_FALSE(peer_of(b, "dev-a")->current_mux());
    open.abort();
    (void)run(open.join());
    (void)run(a.peers->close_all());
    (void)run(b.peers->close_all());
  }
}

// Checks the size limit at the receiving end: sending 8198 bytes succeeds, and recv on the other
// side reports the error.
TEST_F(PeersFixture, ChannelMessagesUpTo8197Bytes) {
  auto ours = std::make_shared<test::FakeChannel>("tessarin-preview-v1", true, std::nullopt);
  auto theirs = std::make_shared<test::FakeChannel>("tessarin-preview-v1", true, std::nullopt);
  test::FakeChannel::pair(ours, theirs);
  DataChannelTransport carrier(ours);
  theirs->push(ChannelOpened{});
  // The temporary transport lives until the end of the full expression, so it outlasts the send
  // that run waits for.
  ASSERT_TRUE(run(DataChannelTransport(theirs).send(std::vector<std::uint8_t>(8197, 1))));
  auto got = run(carrier.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 8197u);
  ASSERT_TRUE(run(DataChannelTransport(theirs).send(std::vector<std::uint8_t>(8198, 1))));
  EXPECT_EQ(run(carrier.recv()).error().message(), "oversized preview DataChannel frame");
  theirs->close();
  // A close after the oversized frame is reported as a close; the earlier error doesn't stick.
  EXPECT_EQ(run(carrier.recv()).error().message(), "preview DataChannel closed");
}

}  // namespace
}  // namespace tessarin::engine::previews
