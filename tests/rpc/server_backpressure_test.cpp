// The local server against a client that sends calls and never takes the
// answers: the server stops reading it instead of starting more calls, its
// calls in flight stay bounded, and other connections are served all along.
#include <thread>

#include "counted_server.hpp"

namespace tessarin::rpc::testing {
namespace {

// Sends calls made by `frame(i)` for i = 0, 1, ... from its own thread,
// until told to stop or its socket fails; the writes block once the server
// stops reading. Never reads.
class GreedyClient {
public:
  GreedyClient(std::uint16_t port, std::function<std::string(std::uint64_t)> frame)
      : ws_(port), frame_(std::move(frame)) {
    thread_ = std::thread([this] {
      try {
        for (std::uint64_t i = 0; i < limit_ && !stop_; ++i) {
          ws_.send_text(frame_(i));
        }
      } catch (const std::exception&) {
        // The socket was shut down under a blocked write.
      }
    });
  }
  ~GreedyClient() { hang_up(); }

  // Sends `n` calls in all (rather than until stopped).
  void set_limit(std::uint64_t n) { limit_ = n; }
  // Stops sending (a write blocked on the server keeps waiting).
  void stop() { stop_ = true; }
  void hang_up() {
    stop_ = true;
    boost::system::error_code ignored;
    ws_.connection.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  RawWebSocket& socket() { return ws_; }

private:
  RawWebSocket ws_;
  std::function<std::string(std::uint64_t)> frame_;
  std::atomic<std::uint64_t> limit_{~std::uint64_t{0}};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void expect_served(RawWebSocket& ws, int id) {
  const auto call = R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","params":"here"})";
  ws.send_text(call);
  EXPECT_EQ(ws.read_message(), R"({"id":)" + std::to_string(id) + R"(,"ok":"here"})");
}

TEST_F(CountedServer, CallsThatNeverEndAreBoundedAndTheRestRefusedWhileTheClientIsHeldBack) {
  RawWebSocket bystander(port);
  expect_served(bystander, 1);
  GreedyClient greedy(port, [](std::uint64_t i) {
    return R"({"id":)" + std::to_string(i) + R"(,"method":"Hang"})";
  });
  ASSERT_TRUE(eventually([&] { return counts->held_back == 1; })) << "the server stops reading the client";
  EXPECT_EQ(handler->hang_started, static_cast<int>(max_calls_in_flight))
      << "calls beyond the limit are refused, not started";
  expect_served(bystander, 2);
  greedy.stop();

  // What the client finds once it reads: the refusals of the later calls.
  const auto first = parse(greedy.socket().read_message());
  EXPECT_EQ(first.find("id")->as_uint(), max_calls_in_flight);
  EXPECT_EQ(first.find("err")->as_string(), "too many calls in flight on this connection");
  expect_served(bystander, 3);

  greedy.hang_up();
  EXPECT_TRUE(eventually([&] { return handler->hang_cancelled == handler->hang_started; }))
      << "closing the connection stops its calls";
  EXPECT_TRUE(eventually([&] { return counts->connections == 1 && counts->held_back == 0; }));
}

TEST_F(CountedServer, ReadingResumesOnceTheClientTakesItsRepliesAndNoCallIsLost) {
  // Replies of about 16 KiB, far more of them than the sockets hold.
  const std::string padding(16 * 1024, 'p');
  constexpr std::uint64_t calls = 2000;
  RawWebSocket bystander(port);
  GreedyClient greedy(port, [&](std::uint64_t i) {
    return R"({"id":)" + std::to_string(i) + R"(,"method":"Echo","params":")" + padding + R"("})";
  });
  greedy.set_limit(calls);
  ASSERT_TRUE(eventually([&] { return counts->held_back == 1; })) << "the server stops reading the client";
  expect_served(bystander, 1);

  // Every call is answered, in order, once the client reads.
  std::uint64_t answered = 0;
  for (; answered < calls; ++answered) {
    const auto reply = parse(greedy.socket().read_message());
    ASSERT_EQ(reply.find("id")->as_uint(), answered);
    ASSERT_EQ(reply.find("ok")->as_string(), padding);
  }
  greedy.join();
  EXPECT_EQ(counts->held_back, 0u);
  expect_served(bystander, 2);
}

TEST(FrameLoop, RefusesCallsBeyondTheLimitAndWaitsForRoomToSayItBeforeReadingOn) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  auto handler = std::make_shared<TestHandler>();
  auto in = rt::channel<std::string>(1);
  auto out = rt::channel<std::string>(1);
  auto loop = rt::spawn(runtime.executor(), serve_frames(handler, std::move(out.sender), std::move(in.receiver)));
  const auto call = [](std::uint64_t id, std::string_view method) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"("})";
  };
  const auto refusal = [](std::uint64_t id) {
    return R"({"id":)" + std::to_string(id) + R"(,"err":"too many calls in flight on this connection"})";
  };
  const auto next = [&] { return rt::block_on(runtime, out.receiver.recv()).value().value_or("<end>"); };

  std::string message;
  for (std::uint64_t id = 0; id < max_calls_in_flight + 3; ++id) message += call(id, "Hang") + "\n";
  ASSERT_EQ(in.sender.try_send(message), rt::TrySend::sent);
  ASSERT_TRUE(eventually([&] { return handler->hang_started == static_cast<int>(max_calls_in_flight); }));
  // The second refusal waits for room in `out`, so the loop reads nothing
  // more: the inbound queue stays full once it holds the next message.
  EXPECT_EQ(in.sender.try_send(call(5000, "Echo")), rt::TrySend::sent);
  EXPECT_EQ(in.sender.try_send(call(5001, "Echo")), rt::TrySend::full);
  EXPECT_EQ(next(), refusal(max_calls_in_flight));
  EXPECT_EQ(next(), refusal(max_calls_in_flight + 1));
  EXPECT_EQ(next(), refusal(max_calls_in_flight + 2));
  EXPECT_EQ(next(), refusal(5000));
  // A cancel makes room for one more call.
  ASSERT_EQ(rt::block_on(runtime, in.sender.send(R"({"id":0,"cancel":true})")).has_value(), true);
  ASSERT_EQ(rt::block_on(runtime, in.sender.send(call(5002, "Echo"))).has_value(), true);
  EXPECT_EQ(next(), R"({"id":5002,"ok":null})");
  EXPECT_EQ(handler->hang_started, static_cast<int>(max_calls_in_flight));

  in.sender.reset();
  (void)rt::block_on(runtime, loop.join());
  EXPECT_TRUE(eventually([&] { return handler->hang_cancelled == handler->hang_started; }));
}

// Over a queue that nobody takes from (a room that reads slowly), a stream
// leaves at most one item waiting behind the next one out: its source
// (a terminal's batches) keeps the rest, instead of the queue filling up
// with them. Every item still comes, in order, once the queue is read.
TEST(FrameLoop, AStreamWaitsForItsItemToBeNextOutBeforeMakingAnother) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  auto handler = std::make_shared<TestHandler>();
  auto in = rt::channel<std::string>(4);
  auto out = rt::channel<std::string>(256);
  const auto queued = out.sender;
  auto loop = rt::spawn(runtime.executor(), serve_frames(handler, std::move(out.sender), std::move(in.receiver)));
  const std::uint64_t items = 600;
  ASSERT_EQ(in.sender.try_send(R"({"id":1,"method":"Count","params":{"n":600}})"), rt::TrySend::sent);
  ASSERT_TRUE(eventually([&] { return queued.queued() == 2; }));
  // A reply made after the stream stopped lands behind its two items: the
  // stream made no more meanwhile.
  ASSERT_EQ(in.sender.try_send(R"({"id":2,"method":"Echo","params":"after"})"), rt::TrySend::sent);
  ASSERT_TRUE(eventually([&] { return queued.queued() == 3; }));
  const auto next = [&] { return rt::block_on(runtime, out.receiver.recv()).value().value_or("<end>"); };
  std::vector<std::uint64_t> got;
  bool echoed = false;
  for (;;) {
    const auto frame = parse(next());
    if (frame.find("id")->as_uint() == 2) {
      EXPECT_EQ(frame.find("ok")->as_string(), "after");
      echoed = true;
      continue;
    }
    if (frame.find("done")) break;
    got.push_back(frame.find("item")->as_uint());
    EXPECT_LE(queued.queued(), 2u);
  }
  EXPECT_TRUE(echoed);
  ASSERT_EQ(got.size(), items);
  for (std::uint64_t i = 0; i < items; ++i) ASSERT_EQ(got[i], i);
  in.sender.reset();
  (void)rt::block_on(runtime, loop.join());
}

}  // namespace
}  // namespace tessarin::rpc::testing
