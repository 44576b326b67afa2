// The RPC client: against the real server over loopback, and over bare
// queues where the test plays the server frame by frame.
#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/clock.hpp"
#include "rpc/client.hpp"
#include "rpc/frames.hpp"
#include "support.hpp"

namespace tessarin::rpc::testing {
namespace {

using namespace std::chrono_literals;

// Checks the client's calls and streams from both ends of the wire. The first fixture connects a
// client to a running server and wraps calls and whole streams as blocking helpers, with the
// server's handler counting what started, was cancelled or was released. The second puts a queue
// in each direction in place of the socket, so a test reads each request the client sends and
// answers with frames of its own choosing. One client carries many calls and streams at once, and
// a frame's id ties it to its request. After a cancel or a long stream, a plain Echo call shows
// that the connection still works.
struct Connected : ServerFixture {
  std::shared_ptr<Client> client;
  // The server must be up before url() can be dialled. A fatal failure here makes gtest skip the
  // test body, so the tests use client without checking it.
  void SetUp() override {
    ServerFixture::SetUp();
    auto c = rt::block_on(runtime, connect(url(), test_token, {.clock = rt::system_clock()}));
    ASSERT_TRUE(c);
    // Two layers: the outer result says whether the task ran to its end, the inner one whether the
    // connection was made.
    ASSERT_TRUE(*c) << (*c).error().text;
    client = std::move(**c);
  }
  void TearDown() override {
    // Lets go of the client first, while the server is still there, in the reverse order of
    // SetUp().
    client.reset();
    ServerFixture::TearDown();
  }
  RpcResult<json::Value> call(std::string method, std::string_view params = "null") {
    // The coroutine takes its data as parameters, which are kept in its own frame; captures would
    // live in the lambda object instead and be gone with it.
    return *rt::block_on(runtime, [](std::shared_ptr<Client> c, std::string m, json::Value p)
                                      -> rt::Awaitable<Result<RpcResult<json::Value>>> {
      co_return co_await c->call(std::move(m), std::move(p));
    }(client, std::move(method), parse(params)));
  }
  // Every step of a stream until its end or error.
  std::vector<StreamStep> drain(std::string method, std::string_view params) {
    return *rt::block_on(runtime, [](std::shared_ptr<Client> c, std::string m, json::Value p)
                                      -> rt::Awaitable<Result<std::vector<StreamStep>>> {
      std::vector<StreamStep> steps;
      auto stream = co_await c->stream(std::move(m), std::move(p));
      if (!stream) {
        // A stream that can't be opened comes back as a single error step, so callers look in one
        // place for both kinds of failure.
        steps.push_back(std::unexpected(stream.error()));
        co_return steps;
      }
      for (;;) {
        auto step = co_await (*stream)->next();
        // Stored before it is tested, so the last element is the end marker or the error itself.
        steps.push_back(step);
        if (!step || !*step) co_return steps;
      }
    }(client, std::move(method), parse(params)));
  }
};

TEST_F(Connected, CallsGetTheirValueOrTheErrorReadBackFromItsText) {
  EXPECT_EQ(call("Echo", R"({"a":[1,2]})"), parse(R"({"a":[1,2]})"));
  EXPECT_EQ(call("Echo"), json::Value());
  EXPECT_EQ(call("ListRepos"), rpc_fail(RpcError::unknown_method("ListRepos")));
  // "bad params" has no kind of its own, so the text comes back whole as a plain message. In the
  // next case the "capability error: " prefix selects the kind and is stripped from the text.
  EXPECT_EQ(call("Fail", R"({"text":"bad params: missing field `x`"})"),
            rpc_fail(RpcError::message("bad params: missing field `x`")));
  EXPECT_EQ(call("Fail", R"({"text":"capability error: denied"})"), rpc_fail(RpcError::capability("denied")));
}

TEST_F(Connected, StreamsEndWithDoneOrWithThePeersError) {
  auto steps = drain("Count", R"({"n":3})");
  // Items 0, 1 and 2, then the end marker: four steps.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], StreamStep(json::Value(0)));
  EXPECT_EQ(steps[2], StreamStep(json::Value(2)));
  EXPECT_EQ(steps[3], StreamStep(std::nullopt));

  // A stream whose peer fails ends with that error, not with a normal end.
  steps = drain("CountThenFail", R"({"n":1})");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], StreamStep(json::Value(0)));
  EXPECT_EQ(steps[1], StreamStep(rpc_fail(RpcError::message("stream broke"))));
}

TEST_F(Connected, AStreamLongerThanItsQueueArrivesWholeAndInOrderThenTheConnectionGoesOn) {
  // The server has sent everything before the reader takes the first item:
  // the connection waits for the reader once the stream's queue is full,
  // and reads on after.
  const int n = static_cast<int>(3 * stream_queue_capacity);
  // Opens the stream without reading from it; the items pile up until the second block_on() below.
  auto stream = rt::block_on(runtime, [](std::shared_ptr<Client> c, json::Value params)
                                          -> rt::Awaitable<RpcResult<std::unique_ptr<CallStream>>> {
    co_return co_await c->stream("CountTracked", std::move(params));
  }(client, parse(R"({"n":)" + std::to_string(n) + "}")));
  ASSERT_TRUE(stream && *stream);
  // The handler lets go of its stream once it has produced everything, so from here on the whole
  // backlog is on its way with no reader.
  ASSERT_TRUE(eventually([&] { return handler->tracked_released == 1; }));
  auto steps = rt::block_on(runtime, [](CallStream& s) -> rt::Awaitable<std::vector<StreamStep>> {
    std::vector<StreamStep> all;
    for (;;) {
      all.push_back(co_await s.next());
      if (!all.back() || !*all.back()) co_return all;
    }
  }(***stream));
  // n is three times what the stream's queue holds, so a client that dropped items when full would
  // come out short here, and one that reordered them would fail the loop below.
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) ASSERT_EQ((*steps)[i], StreamStep(json::Value(i))) << i;
  EXPECT_EQ((*steps)[n], StreamStep(std::nullopt));
  // Another call on the same connection shows that reading resumed after the wait.
  EXPECT_EQ(call("Echo", "7"), json::Value(7));
}

TEST_F(Connected, ManyConcurrentCallsEachGetTheirOwnReply) {
  auto result = rt::block_on(runtime, [](std::shared_ptr<Client> c, rt::Executor ex) -> rt::Awaitable<int> {
    std::vector<rt::JoinHandle<RpcResult<json::Value>>> calls;
    for (int i = 0; i < 64; ++i)
      calls.push_back(rt::spawn(ex, [c, i]() -> rt::Awaitable<RpcResult<json::Value>> {
        co_return co_await c->call("Echo", json::Value(i));
      }));
    int matching = 0;
    for (int i = 0; i < 64; ++i) {
      auto r = co_await calls[i].join();
      // Handle i must hold the value i, so two swapped replies would lower the count even though
      // 64 replies arrived.
      if (r && *r == json::Value(i)) ++matching;
    }
    co_return matching;
  }(client, runtime.executor()));
  EXPECT_EQ(result, Result<int>(64));
}

TEST_F(Connected, MoreConcurrentCallsThanTheSendQueueHoldsWaitForRoomAndAllGetTheirReplies) {
  // Four times the capacity, so many calls find the send queue full. They have to wait for room;
  // one that failed instead would be missing from the count.
  const int n = static_cast<int>(4 * socket_queue_capacity);
  auto result = rt::block_on(runtime, [](std::shared_ptr<Client> c, rt::Executor ex, int count) -> rt::Awaitable<int> {
    std::vector<rt::JoinHandle<RpcResult<json::Value>>> calls;
    for (int i = 0; i < count; ++i)
      calls.push_back(rt::spawn(ex, [c, i]() -> rt::Awaitable<RpcResult<json::Value>> {
        co_return co_await c->call("Echo", json::Value(i));
      }));
    int matching = 0;
    for (int i = 0; i < count; ++i) {
      auto r = co_await calls[i].join();
      if (r && *r == json::Value(i)) ++matching;
    }
    co_return matching;
  }(client, runtime.executor(), n));
  EXPECT_EQ(result, Result<int>(n));
}

TEST_F(Connected, AThreeMebibyteReplyArrivesWhole) {
  // Three mebibytes are 3 * 1048576 = 3145728 bytes; ten more put the reply just past that size.
  auto r = call("Big", R"({"bytes":3145738})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_string().size(), 3145738u);
}

TEST_F(Connected, AnAbandonedCallIsCancelledOnTheServer) {
  auto task = rt::spawn(runtime.executor(), [c = client]() -> rt::Awaitable<RpcResult<json::Value>> {
    co_return co_await c->call("Hang", {});
  });
  // The call must have reached the handler before it is aborted. Otherwise it might stop before
  // sending anything, and there would be nothing to cancel.
  ASSERT_TRUE(eventually([&] { return handler->hang_started == 1; }));
  task.abort();
  EXPECT_TRUE(eventually([&] { return handler->hang_cancelled == 1; }));
  EXPECT_EQ(call("Echo", "5"), json::Value(5)) << "the connection goes on";
}

TEST_F(Connected, ReleasingAnOpenStreamCancelsItOnTheServer) {
  auto result = rt::block_on(runtime, [](std::shared_ptr<Client> c) -> rt::Awaitable<bool> {
    // The stream belongs to this coroutine, so it is released when the coroutine returns.
    auto stream = co_await c->stream("HangStream", {});
    if (!stream) co_return false;
    auto first = co_await (*stream)->next();
    // True for a real item; an error or an early end gives false.
    co_return first && *first;
  }(client));
  EXPECT_EQ(result, Result<bool>(true));
  // The server side waits forever after its item: only the cancel frame
  // sent by the release stops it.
  EXPECT_TRUE(eventually([&] { return handler->streams_released == 1; }));
  EXPECT_EQ(call("Echo", "1"), json::Value(1));
}

TEST_F(Connected, ALostConnectionFailsPendingCallsWithConnectionClosed) {
  auto task = rt::spawn(runtime.executor(), [c = client]() -> rt::Awaitable<RpcResult<json::Value>> {
    co_return co_await c->call("Hang", {});
  });
  // Waits until the call is pending on the server, so that the loss of the connection is what ends
  // it.
  ASSERT_TRUE(eventually([&] { return handler->hang_started == 1; }));
  // Stopping the server closes every connection.
  server.abort();
  auto r = rt::block_on(runtime, task.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rpc_fail(RpcError::connection_closed()));
  EXPECT_EQ(r->error().text(), "connection closed");
  // Polled, because the pending call may get its error a moment before the client reports itself
  // closed.
  ASSERT_TRUE(eventually([&] { return client->is_closed(); }));
  EXPECT_EQ(call("Echo"), rpc_fail(RpcError::connection_closed())) << "later calls fail at once";
}

TEST_F(ServerFixture, ConnectWithAWrongTokenIsUnauthorized) {
  auto r = rt::block_on(runtime, connect(url(), std::string("wrong"), {.clock = rt::system_clock()}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, ConnectError::Kind::Unauthorized);
  // A token with a line break gets InvalidToken. The wrong but well-formed token above gets
  // Unauthorized, which is the server's answer to it.
  auto bad = rt::block_on(runtime, connect(url(), std::string("a\r\nX-Evil: 1"), {.clock = rt::system_clock()}));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().kind, ConnectError::Kind::InvalidToken);
}

TEST(Connect, GivesUpAfterFiveSecondsOnAServerThatNeverAnswers) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::SimClock clock;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the URL then reads back.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto task = rt::spawn(runtime.executor(), connect(url, test_token, ConnectOptions{.clock = clock}));
  // The accepted socket stays open until the test ends; closing it would fail the dial early,
  // without the timeout.
  auto silent = acceptor.accept();  // TCP up; the handshake never gets an answer
  // The timer must be registered before the clock moves, or its five seconds would start from the
  // later time.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(4999ms);
  // The clock is simulated but the worker threads are real: this pause gives a timeout that fired
  // too early the time to show up. The last millisecond then completes 5000.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  auto r = rt::block_on(runtime, task.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, ConnectError::Kind::Transport);
  EXPECT_EQ(r->error().text, "timed out dialing " + url);
}

// ---- over bare queues: the test is the server ----

struct OverQueues : ::testing::Test {
  // The order of these members matters: they are built from top to bottom, and starting the client
  // needs the runtime and both queues.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::Channel<std::string> to_server = rt::channel<std::string>(256);
  rt::Channel<std::string> to_client = rt::channel<std::string>(256);
  std::shared_ptr<Client> client =
      Client::start(runtime.executor(), to_server.sender, std::move(to_client.receiver));
  // A second handle on the same sender, through which the test speaks as the server.
  rt::Sender<std::string> server_out = to_client.sender;

  void TearDown() override { client.reset(); }

  std::string next_request() {
    auto r = rt::block_on(runtime, to_server.receiver.recv());
    // A closed queue becomes a visible text, so the comparison in the test fails readably.
    return r && *r ? **r : std::string("<closed>");
  }
  void reply(std::string text) { ASSERT_EQ(server_out.try_send(std::move(text)), rt::TrySend::sent); }
  // Returns while the call is still waiting. A blocking call would hang, since this same thread
  // has to send the reply.
  rt::JoinHandle<RpcResult<json::Value>> start_call(std::string method) {
    return rt::spawn(runtime.executor(), [c = client, method]() -> rt::Awaitable<RpcResult<json::Value>> {
      co_return co_await c->call(method, {});
    });
  }
  RpcResult<json::Value> result(rt::JoinHandle<RpcResult<json::Value>>& call) {
    return *rt::block_on(runtime, call.join());
  }
};

TEST_F(OverQueues, RepliesMatchTheirCallsByIdInAnyOrder) {
  auto first = start_call("A");
  // Reading the first request before starting the second fixes the ids as 1 and 2. A call with
  // null params leaves the key out of its frame.
  EXPECT_EQ(next_request(), R"({"id":1,"method":"A"})");
  auto second = start_call("B");
  EXPECT_EQ(next_request(), R"({"id":2,"method":"B"})");
  // One message may carry several frames, one per line; blank lines and spaces around them are
  // ignored. The replies come in reverse order, and a null "ok" is a value, not a missing reply.
  reply("  {\"id\":2,\"ok\":\"b\"}\n\n  \n{\"id\":1,\"ok\":null}  ");
  EXPECT_EQ(result(second), json::Value("b"));
  EXPECT_EQ(result(first), json::Value());
}

TEST_F(OverQueues, ErrBeatsOkAndDoneEndsACallAsClosed) {
  auto a = start_call("A");
  (void)next_request();
  // With both keys present the error wins, so a failed call can't pass for a success.
  reply(R"({"id":1,"ok":1,"err":"unknown method: A"})");
  EXPECT_EQ(result(a), rpc_fail(RpcError::unknown_method("A")));
  auto b = start_call("B");
  (void)next_request();
  // The unreadable line is skipped and the rest of the message still counts. A "done" without a
  // value can't answer a plain call, so the call fails.
  reply("garbage\n{\"id\":2,\"done\":true}");
  EXPECT_EQ(result(b), rpc_fail(RpcError::connection_closed()));
}

TEST_F(OverQueues, ReleasingAStreamSendsOneCancelOnlyWhileItIsOpen) {
  auto open = rt::block_on(runtime, client->stream("S", {}));
  ASSERT_TRUE(open && *open);
  EXPECT_EQ(next_request(), R"({"id":1,"method":"S"})");
  // Releasing the stream before its end tells the server to stop.
  open->value().reset();
  EXPECT_EQ(next_request(), R"({"id":1,"cancel":true})");

  auto ended = rt::block_on(runtime, client->stream("S", {}));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(next_request(), R"({"id":2,"method":"S"})");
  reply(R"({"id":2,"done":true})");
  // Reading the end first makes sure the "done" frame was handled before the stream is released.
  auto step = rt::block_on(runtime, (**ended)->next());
  EXPECT_EQ(*step, StreamStep(std::nullopt));
  ended->value().reset();
  // A cancel for stream 2 would stand in the queue ahead of this request, so seeing id 3 next
  // proves that none was sent.
  auto call = start_call("C");
  EXPECT_EQ(next_request(), R"({"id":3,"method":"C"})") << "no cancel for an ended stream";
  reply(R"({"id":3,"ok":0})");
  (void)result(call);
}

TEST_F(OverQueues, AcknowledgedStreamsResolveOnTheFirstAnswer) {
  auto acked = rt::block_on(runtime, client->stream_acked("W", {}));
  ASSERT_TRUE(acked && *acked);
  (void)next_request();
  reply(R"({"id":1,"item":"first"})");
  // The first answer settles the acknowledgement. It is an item, so the server has accepted, and
  // the item itself must still reach the stream below.
  auto ack = rt::block_on(runtime, (*acked)->ack.recv());
  ASSERT_TRUE(ack && *ack);
  EXPECT_TRUE(**ack);
  auto item = rt::block_on(runtime, (*acked)->stream->next());
  EXPECT_EQ(*item, StreamStep(json::Value("first")));

  // stream_accepted() waits for the first answer itself, so it runs as a task while the test
  // replies. A refusal then comes back from opening the stream, not as one of its steps.
  auto refused = rt::spawn(runtime.executor(), [c = client]() -> rt::Awaitable<bool> {
    auto stream = co_await c->stream_accepted("W", {});
    co_return !stream && stream.error() == RpcError::capability("no");
  });
  EXPECT_EQ(next_request(), R"({"id":2,"method":"W"})");
  reply(R"({"id":2,"err":"capability error: no"})");
  EXPECT_EQ(rt::block_on(runtime, refused.join()), Result<bool>(true));
}

TEST_F(OverQueues, TheEndOfTheTransportFailsWaitingCallsAndLaterOnes) {
  auto a = start_call("A");
  (void)next_request();
  // The test holds two handles on the sender, this copy and the original. Both are let go so that
  // the client sees the end of the queue.
  server_out.reset();
  to_client.sender.reset();
  EXPECT_EQ(result(a), rpc_fail(RpcError::connection_closed()));
  EXPECT_TRUE(eventually([&] { return client->is_closed(); }));
}

}  // namespace
}  // namespace tessarin::rpc::testing
