// Streams over a real local connection whose client stops reading for a
// while: a stream of the latest value skips what the client had no time
// for and ends on the newest value, instead of queueing every stale one;
// a stream of deltas, buffered by its own source, still delivers each.
#include <sys/socket.h>

#include <cstring>

#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "support.hpp"

namespace tessarin::rpc::testing {
namespace {

// Items large enough that a few of them fill the sockets between the server
// and a client that does not read.
const std::string padding(512 * 1024, 'p');

json::Value numbered(std::uint64_t n) {
  json::Object item;
  item.set("n", n);
  item.set("pad", padding);
  return json::Value(std::move(item));
}

// The current value first, then each newer one, as a view's watch does;
// with `prepared`, as prepared items.
class LatestStream final : public ReplyStream {
public:
  LatestStream(rt::WatchReceiver<std::uint64_t> values, std::atomic<bool>& waiting, std::atomic<std::uint64_t>& taken,
               bool prepared)
      : values_(std::move(values)), waiting_(waiting), taken_(taken) {
    prepares_items = prepared;
  }
  rt::Awaitable<PreparedStep> next_prepared() override {
    auto step = co_await next();
    if (!step || !*step) co_return step ? PreparedStep(std::nullopt) : std::unexpected(step.error());
    const auto text = json::write(**step);
    co_return PreparedOk::build_item(text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); });
  }
  rt::Awaitable<StreamStep> next() override {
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
    co_return std::optional<json::Value>(numbered(*value));
  }

private:
  rt::WatchReceiver<std::uint64_t> values_;
  std::atomic<bool>& waiting_;
  std::atomic<std::uint64_t>& taken_;
  bool first_ = true;
};

//   Latest          the values of `latest`, as LatestStream
//   LatestPrepared  the same as prepared items
//   Deltas  the values sent on `deltas`, each one
class SourcesHandler final : public RpcHandler {
public:
  rt::WatchSender<std::uint64_t> latest{0};
  std::atomic<bool> latest_waiting{false};  // the stream waits for a newer value
  std::atomic<std::uint64_t> latest_taken{0};
  rt::Sender<RpcResult<json::Value>> deltas;  // once deltas_open
  std::atomic<bool> deltas_open{false};

  rt::Awaitable<RpcResult<RpcReply>> handle_request(std::string method, json::Value) override {
    if (method == "Latest" || method == "LatestPrepared")
      co_return RpcReply(std::make_unique<LatestStream>(latest.subscribe(), latest_waiting, latest_taken,
                                                        method == "LatestPrepared"));
    if (method == "Deltas") {
      auto [tx, rx] = rt::channel<RpcResult<json::Value>>(1000);
      deltas = std::move(tx);
      deltas_open = true;
      co_return RpcReply(std::make_unique<ChannelStream>(std::move(rx)));
    }
    co_return rpc_fail(RpcError::unknown_method(method));
  }
};

struct PacedStreams : ::testing::Test {
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<SourcesHandler> handler = std::make_shared<SourcesHandler>();
  std::uint16_t port = 0;
  rt::JoinHandle<void> server;

  void SetUp() override {
    auto listener = RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->port();
    server = rt::spawn(runtime.executor(), run_rpc_accept_loop(std::move(*listener),
                                                               std::make_shared<const std::string>(test_token),
                                                               handler, clock));
  }
  void TearDown() override {
    server.abort();
    (void)rt::block_on(runtime, server.join());
  }
};

// A client whose socket takes little before it is read.
struct SlowReader : RawWebSocket {
  explicit SlowReader(std::uint16_t port) : RawWebSocket(port) {
    const int bytes = 64 * 1024;
    ::setsockopt(connection.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::uint64_t read_item(std::uint64_t id) {
    const auto frame = parse(read_message());
    EXPECT_EQ(frame.find("id")->as_uint(), id);
    const auto* item = frame.find("item");
    EXPECT_NE(item, nullptr);
    return item ? item->find("n")->as_uint() : 0;
  }
};

struct PacedLatest : PacedStreams, ::testing::WithParamInterface<std::string> {};

TEST_P(PacedLatest, AClientThatReadsSlowlyGetsTheLatestValueOnceItCatchesUp) {
  SlowReader client(port);
  client.send_text(R"({"id":1,"method":")" + GetParam() + R"("})");
  ASSERT_EQ(client.read_item(1), 0u);

  // The client reads nothing while 100 values are published, each once the
  // stream has taken the one before or stopped asking.
  constexpr std::uint64_t published = 100;
  for (std::uint64_t v = 1; v <= published; ++v) {
    handler->latest.send(v);
    ASSERT_TRUE(eventually([&] { return handler->latest_taken == v || !handler->latest_waiting; }));
  }

  std::vector<std::uint64_t> seen;
  while (seen.empty() || seen.back() != published) {
    seen.push_back(client.read_item(1));
    ASSERT_LE(seen.size(), published) << "past the last value";
    if (seen.size() > 1) {
      ASSERT_LT(seen[seen.size() - 2], seen.back()) << "out of order";
    }
  }
  EXPECT_LT(seen.size(), published / 4) << "stale values were queued for the client";
  EXPECT_EQ(handler->latest_taken, published);
}

INSTANTIATE_TEST_SUITE_P(ValuesAndPreparedItems, PacedLatest, ::testing::Values("Latest", "LatestPrepared"));

TEST_F(PacedStreams, AStreamOfDeltasDeliversEveryItemInOrderToASlowClient) {
  SlowReader client(port);
  client.send_text(R"({"id":2,"method":"Deltas"})");
  ASSERT_TRUE(eventually([&] { return handler->deltas_open.load(); }));

  constexpr std::uint64_t sent = 100;
  for (std::uint64_t n = 0; n < sent; ++n)
    ASSERT_EQ(handler->deltas.try_send(RpcResult<json::Value>(numbered(n))), rt::TrySend::sent);
  handler->deltas.reset();

  for (std::uint64_t n = 0; n < sent; ++n) ASSERT_EQ(client.read_item(2), n);
  EXPECT_EQ(client.read_message(), R"({"id":2,"done":true})");
}

}  // namespace
}  // namespace tessarin::rpc::testing
