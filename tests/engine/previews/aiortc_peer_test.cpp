// Our peer layer on webrtcbin against another device played by an
// independent WebRTC stack (aiortc, support/aiortc_preview_peer.py), the
// test relaying the signals the coordinator would: both roles of the
// negotiation, the channel's label, ordering and reliability as the other
// side sees them, streams each way through the multiplexer, and channels
// under another label or unordered that never carry streams.
//
// Each test runs itself again under scripts/isolate (see own_netns.hpp).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/gst_webrtc.hpp"
#include "engine/previews/preview_peers.hpp"
#include "support/line_child.hpp"
#include "support/echo_services.hpp"
#include "support/own_netns.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::previews {

// One line between the test and the other device's program.
struct ToPeerProgram {
  // Holds our own device id: the relay fills it with `ours_id` for each signal it takes from our
  // queue.
  std::string from;
  Signal signal;
};
TESSARIN_JSON_RECORD(ToPeerProgram, "ToPeerProgram", (from, "from", required), (signal, "signal", required));

struct FromPeerProgram {
  // The relay doesn't read this value. It relies on the key coming first on the line, which tells
  // a signal from the program's event lines.
  std::string to;
  Signal signal;
};
TESSARIN_JSON_RECORD(FromPeerProgram, "FromPeerProgram", (to, "to", required), (signal, "signal", required));

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

using Echo = test::EchoServices;
using test::echo_all;

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

struct AiortcPeer : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  rt::Executor ex = runtime.executor();
  // Holds the echo server and both relay coroutines, and is handed to our peer layer as well, so
  // TearDown has one place to abort and wait for them.
  rt::TaskTracker tasks;
  // Parent of the tokens given to our peer layer and to the relay that reads the program's output;
  // cancelling it stops both.
  rt::CancellationToken root;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<PreviewPeers> ours;
  std::unique_ptr<test::LineChild> theirs;

  // Our peer layer as `ours_id`, the aiortc program as `theirs_id` with
  // `flags`, and the relay between them.
  void start(std::string ours_id, std::string theirs_id, std::vector<std::string> flags) {
    // The sending end goes to our peer layer and the receiving end to the relay, so whatever our
    // side wants to signal comes out here.
    auto queue = rt::channel<QueuedSignal>(64);
    // Needs SetUp to have bound the acceptor, since the echo service is given its port. The list
    // of ICE servers stays empty because both ends run on one machine and reach each other over
    // its own addresses.
    ours = std::make_shared<PreviewPeers>(
        PreviewPeersOptions{.device_id = ours_id,
                            .ice_servers = {},
                            .services = std::make_shared<Echo>(acceptor->local_endpoint()),
                            .signals = queue.sender,
                            .shutdown = root.child(),
                            .stack = gstreamer_webrtc(rt::system_clock()),
                            .executor = ex,
                            .clock = rt::system_clock(),
                            .tasks = &tasks});
    // The two ids swap places here: what is the device for the program is the peer for our side.
    std::vector<std::string> args{"/usr/bin/python3", std::string(TESSARIN_SOURCE_DIR) +
                                                          "/tests/support/aiortc_preview_peer.py",
                                  "--device", theirs_id, "--peer", ours_id};
    args.insert(args.end(), flags.begin(), flags.end());
    theirs = std::make_unique<test::LineChild>(args);
    ASSERT_TRUE(theirs->started());

    // Takes everything as parameters and captures nothing: the lambda object is gone once `start`
    // returns, while the coroutine goes on with the copies in its own frame. The loop ends when
    // the queue gives no further item.
    auto to_program = [](rt::Receiver<QueuedSignal> from, test::LineChild* to,
                         std::string self) -> rt::Awaitable<void> {
      while (auto item = co_await from.recv()) (void)to->write_line(json::write(ToPeerProgram{self, item->signal}));
    };
    auto from_program = [](test::LineChild* from, std::shared_ptr<PreviewPeers> to, std::string sender,
                           rt::CancellationToken stop) -> rt::Awaitable<void> {
      // `lines()` gives the whole output so far, so this counts the lines already handled and each
      // one is looked at once. With 3 handled and 5 present, the next pass takes indexes 3 and 4.
      std::size_t seen = 0;
      while (!stop.is_cancelled()) {
        auto lines = from->lines();
        for (; seen < lines.size(); ++seen) {
          // Event lines, which `program_said` looks for, begin with another key and are passed
          // over.
          if (!lines[seen].starts_with("{\"to\"")) continue;
          auto relayed = json::read<FromPeerProgram>(lines[seen]);
          // Awaited one by one, so our layer gets the signals in the order the program printed
          // them. A line that doesn't parse is dropped.
          if (relayed) co_await to->handle_signal(sender, relayed->signal);
        }
        // Reading the lines is a poll, so this pause keeps the loop from spinning; a cancellation
        // is noticed at the next turn.
        co_await rt::sleep(rt::system_clock(), 10ms);
      }
    };
    (void)tasks.spawn(ex, to_program(std::move(queue.receiver), theirs.get(), ours_id));
    (void)tasks.spawn(ex, from_program(theirs.get(), ours, theirs_id, root.child()));
  }

  // Both parts must be in the same line. The default empty `b` is found in every line, so a call
  // with one part tests only that part.
  bool program_said(std::string_view a, std::string_view b = {}, std::chrono::milliseconds limit = 60s) {
    return theirs->wait_for_line([&](const std::string& l) { return has(l, a) && has(l, b); }, limit);
  }

  void SetUp() override {
    NEED_INSTALLED(test::missing_python_module("aiortc", "python3-aiortc"));
    acceptor.emplace(rt::io_executor_of(ex));
    acceptor->open(tcp::v4());
    // Port 0 lets the kernel pick a free port on loopback; `start` reads the chosen one back
    // through `local_endpoint()`.
    acceptor->bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor->listen();
    (void)tasks.spawn(ex, echo_all(*acceptor, tasks, ex));
  }
  void TearDown() override {
    // `ours` is null when the test returned before `start`, as the outer run does that only reruns
    // the test. The connections are closed first, while the relay tasks have not been cancelled
    // yet.
    if (ours) (void)rt::block_on(runtime, ours->close_all());
    root.cancel();
    theirs.reset();
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    tasks.abort_all();
    // The coroutines refer to members of this fixture by address, so none may be left when the
    // members are destroyed.
    rt::block_on(runtime, tasks.wait());
  }

  // Returns the echoed text or, on failure, an error message or a shorter text, so a single
  // comparison with the input covers every outcome.
  std::string round_trip(PreviewStream stream, std::string text) {
    auto echoed = rt::block_on(runtime, [](PreviewStream s, std::string t) -> rt::Awaitable<std::string> {
      // The span points into `t`, which lives in the coroutine's frame and so stays valid while
      // the write is suspended.
      const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
      if (auto wrote = co_await s.write(out); !wrote) co_return wrote.error().message();
      std::string got;
      std::vector<std::uint8_t> buffer(16384);
      // Counts bytes, as the echo doesn't end the stream by itself. One read gives at most 16384
      // bytes, so 200000 bytes take at least 13 reads. An error or an early end leaves `got`
      // short.
      while (got.size() < t.size()) {
        auto n = co_await s.read_some(buffer);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      co_return got;
    }(std::move(stream), std::move(text)));
    return echoed ? *echoed : echoed.error().message();
  }

  // Repeats a to z, so index 27 is 'b'. A block of 16384 bytes is 4 more than a multiple of 26, so
  // blocks that were swapped or lost show up in the letters too.
  static std::string pattern(std::size_t n) {
    std::string s(n, 0);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
};

TEST_F(AiortcPeer, AnswersOurOfferAndCarriesStreamsBothWays) {
  if (!test::in_own_netns_or_rerun(TESSARIN_SOURCE_DIR)) return;
  // Here our id is the smaller one and our side makes the offer; the next test swaps the ids and
  // passes `--offer` to the program.
  start("dev-a", "dev-b", {"--open-echo", "150000"});
  auto stream = rt::block_on(runtime, ours->open_remote_stream_within("dev-b", "echo", false, true));
  ASSERT_TRUE(stream) << stream.error().message();
  // What the other stack read of the channel we created.
  EXPECT_TRUE(program_said("\"event\": \"channel\"", "\"label\": \"tessarin-preview-v1\", \"ordered\": true, "
                                                     "\"maxRetransmits\": null, \"maxPacketLifeTime\": null"))
      << theirs->lines().size();
  const std::string big = pattern(200000);
  EXPECT_EQ(round_trip(std::move(*stream), big), big);
  // Its stream to our echo service, on its even ids.
  EXPECT_TRUE(program_said("\"event\": \"echo\"", "\"ok\": true"));
}

TEST_F(AiortcPeer, OffersWhenAskedAndCarriesStreams) {
  if (!test::in_own_netns_or_rerun(TESSARIN_SOURCE_DIR)) return;
  start("dev-b", "dev-a", {"--offer", "--open-echo", "70000"});
  auto stream = rt::block_on(runtime, ours->open_remote_stream_within("dev-a", "echo", false, true));
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string big = pattern(100000);
  EXPECT_EQ(round_trip(std::move(*stream), big), big);
  EXPECT_TRUE(program_said("\"event\": \"echo\"", "\"ok\": true"));

  // The other side closes its connection: our peer turns stale.
  auto peer = rt::block_on(runtime, ours->peer("dev-a")).value();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(theirs->write_line(R"({"command": "close"})"));
  // Waits up to about 30 seconds (3000 times 10 ms), since the close reaches us only through the
  // connection.
  for (int i = 0; i < 3000 && !peer->is_stale(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer->is_stale());
}

// The other side offers a channel that is not the preview channel: it
// reaches us (the connection comes up) and no multiplexer ever runs on it.
struct RefusedChannel {
  std::vector<std::string> flags;
};

class AiortcRefusedChannel : public AiortcPeer, public ::testing::WithParamInterface<RefusedChannel> {};

TEST_P(AiortcRefusedChannel, NeverCarriesStreams) {
  if (!test::in_own_netns_or_rerun(TESSARIN_SOURCE_DIR)) return;
  std::vector<std::string> flags{"--offer"};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  start("dev-b", "dev-a", flags);
  // Spawned, not blocked on: with the channel refused, this open has nothing to complete it and
  // would hold up the test.
  auto open = rt::spawn(ex, ours->open_remote_stream("dev-a", "echo", false));
  ASSERT_TRUE(program_said("\"state\": \"connected\""));
  // Our side closes the channel it refused.
  EXPECT_TRUE(program_said("\"event\": \"channel-closed\""));
  // Even after the refused channel has closed, the open is still waiting; it neither succeeded on
  // the wrong channel nor failed.
  EXPECT_FALSE(open.is_finished());
  auto peer = rt::block_on(runtime, ours->peer("dev-a")).value();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->current_mux());
  // Ends the waiting open before teardown. The join's result is dropped because an aborted task
  // has no stream to give.
  open.abort();
  (void)rt::block_on(runtime, open.join());
}

// Each case differs from the accepted channel in one property: the first in its label, the second
// in its ordering. The lambda gives the cases readable names instead of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Channels, AiortcRefusedChannel,
                         ::testing::Values(RefusedChannel{{"--label", "tessarin-preview-v0"}},
                                           RefusedChannel{{"--unordered"}}),
                         [](const auto& param) { return param.index == 0 ? "OtherLabel" : "Unordered"; });

}  // namespace
}  // namespace tessarin::engine::previews
