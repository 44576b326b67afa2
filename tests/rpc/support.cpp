/*
 * Runs a real RPC server on a loopback port for each test and answers its calls with scripted
 * values, errors, streams and hangs. SetUp binds and spawns the accept loop; a test's request then
 * reaches handle_request, where the method name picks the behaviour, and streaming methods return
 * a VectorStream that is pulled through next(). The handler's counters are atomic because calls
 * change them on the runtime's threads while the test polls them.
 */
#include "base/json/members.hpp"
#include "support.hpp"

#include <cstring>

#include <random>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarin::rpc::testing {

namespace {

// A wait that only a cancellation ends.
rt::Awaitable<void> forever() {
  // Far longer than a test runs. A cancelled wait throws, so the code after it in the caller is
  // skipped.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Counts in the destructor, so a coroutine that is unwound or destroyed in the middle of its wait
// is counted too. The normal way out disarms it first.
struct CountOnExit {
  std::atomic<int>& counter;
  bool armed = true;
  ~CountOnExit() {
    if (armed) ++counter;
  }
};

// Gives its items first, then hangs if told to, then reports its error if it has one, and
// otherwise ends. The released counter may be null; if given, it must outlive the stream.
class VectorStream final : public ReplyStream {
public:
  VectorStream(std::vector<json::Value> items, std::optional<RpcError> end_error, bool hang_after,
               std::atomic<int>* released = nullptr)
      : items_(std::move(items)), end_error_(std::move(end_error)), hang_after_(hang_after), released_(released) {}
  ~VectorStream() override {
    if (released_) ++*released_;
  }
  rt::Awaitable<StreamStep> next() override {
    if (next_ < items_.size()) co_return std::optional<json::Value>(items_[next_++]);
    if (hang_after_) co_await forever();
    // The exchange empties end_error_, so the error is reported once and a further call gets the
    // plain end.
    if (end_error_) co_return std::unexpected(*std::exchange(end_error_, std::nullopt));
    co_return std::nullopt;
  }

private:
  std::vector<json::Value> items_;
  std::size_t next_ = 0;
  std::optional<RpcError> end_error_;
  bool hang_after_;
  std::atomic<int>* released_;
};

std::vector<json::Value> counted(std::uint64_t n) {
  std::vector<json::Value> items;
  for (std::uint64_t i = 0; i < n; ++i) items.emplace_back(i);
  return items;
}

}  // namespace

rt::Awaitable<RpcResult<RpcReply>> TestHandler::handle_request(std::string method, json::Value params) {
  if (method == "Echo") co_return RpcReply(std::move(params));
  if (method == "ListHarnesses") co_return RpcReply(json::Value(json::Array{}));
  if (method == "Fail") {
    // A missing or non-string text falls back to "failed".
    auto* text = params.find("text");
    co_return rpc_fail(RpcError::message(text && text->is_string() ? text->as_string() : "failed"));
  }
  // Without a usable n the count is 0 and the stream ends at once.
  if (method == "Count")
    co_return RpcReply(std::make_unique<VectorStream>(counted(json::uint_member(params, "n").value_or(0)), std::nullopt, false));
  if (method == "CountTracked")
    co_return RpcReply(
        std::make_unique<VectorStream>(counted(json::uint_member(params, "n").value_or(0)), std::nullopt, false, &tracked_released));
  if (method == "CountThenFail")
    co_return RpcReply(
        std::make_unique<VectorStream>(counted(json::uint_member(params, "n").value_or(0)), RpcError::message("stream broke"), false));
  if (method == "HangStream")
    co_return RpcReply(std::make_unique<VectorStream>(counted(1), std::nullopt, true, &streams_released));
  if (method == "PreparedCount" || method == "PreparedCountThenFail") {
    // Count's items and end, sent by the server as prepared items.
    auto items = counted(json::uint_member(params, "n").value_or(0));
    // Quotes, a non-ASCII letter and a newline put the escaping of prepared items to the test.
    items.emplace_back("a \"quoted\" \u00e9 line\n");
    auto stream = std::make_unique<VectorStream>(
        std::move(items), method == "PreparedCountThenFail" ? std::optional(RpcError::message("stream broke")) : std::nullopt,
        false);
    stream->prepares_items = true;
    co_return RpcReply(std::move(stream));
  }
  if (method == "OpensWithOk") {
    auto stream = std::make_unique<VectorStream>(counted(1), std::nullopt, false);
    stream->opens_with_ok = true;
    co_return RpcReply(std::move(stream));
  }
  if (method == "Big") co_return RpcReply(json::Value(std::string(json::uint_member(params, "bytes").value_or(0), 'x')));
  if (method == "Prepared") {
    // Echo's value, written as text by the handler.
    const auto text = json::write(params);
    // The size is given up front, and the callback fills exactly that many bytes from the local
    // text.
    co_return RpcReply(PreparedOk::build(text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); }));
  }
  if (method == "Hang") {
    // Nothing suspends between this count and the wait, so a test that has seen it can cancel and
    // rely on the guard being there.
    ++hang_started;
    CountOnExit on_exit{hang_cancelled};
    co_await forever();
    on_exit.armed = false;
    co_return RpcReply(json::Value("woke"));
  }
  co_return rpc_fail(RpcError::unknown_method(method));
}

void ServerFixture::SetUp() {
  // Port 0 lets the system choose a free one; it is read back before the listener is moved into
  // the loop.
  auto listener = RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  port = listener->port();
  server = rt::spawn(runtime.executor(),
                     run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(test_token),
                                         handler, rt::system_clock()));
}

void ServerFixture::TearDown() {
  // Abort only asks the loop to stop; the join waits until it has, before the fixture's members go
  // away.
  server.abort();
  (void)rt::block_on(runtime, server.join());
}

}  // namespace tessarin::rpc::testing
