// A held watch over a client whose server the test plays frame by frame:
// it keeps the stream's last item, holds nothing once the stream ended or
// failed, and cancels the stream on the engine when it is dropped.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "mcp/link/held_watch.hpp"
#include "rpc/frames.hpp"
#include "support/eventually.hpp"

namespace tessarin::mcp {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

struct McpHeldWatch : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::Receiver<std::string> to_server;
  rt::Sender<std::string> from_server;
  std::shared_ptr<rpc::Client> client;

  void SetUp() override {
    auto [requests_tx, requests_rx] = rt::channel<std::string>(16);
    auto [frames_tx, frames_rx] = rt::channel<std::string>(16);
    to_server = std::move(requests_rx);
    from_server = std::move(frames_tx);
    client = rpc::Client::start(runtime.executor(), std::move(requests_tx), std::move(frames_rx));
  }
  void TearDown() override { client.reset(); }

  // The next frame the client sent, read as the server reads it.
  rpc::ClientFrame next_request() {
    auto text = rt::block_on(runtime, to_server.recv());
    EXPECT_TRUE(text && *text);
    auto frame = rpc::read_client_frame(**text);
    EXPECT_TRUE(frame) << **text;
    return *frame;
  }
  void send(const rpc::ServerFrame& frame) {
    ASSERT_TRUE(rt::block_on(runtime, from_server.send(rpc::write_server_frame(frame))));
  }
  // A held watch on a stream whose first item the test sent.
  std::pair<std::unique_ptr<HeldWatch>, std::uint64_t> held(std::string_view first) {
    auto opened = rt::block_on(runtime, client->stream("WatchSidebarPreferences", json::Object{}));
    EXPECT_TRUE(opened && *opened);
    auto request = next_request();
    EXPECT_EQ(request.method, "WatchSidebarPreferences");
    auto stream = std::move(**opened);
    send(rpc::ServerFrame::item_frame(request.id, parse(first)));
    auto item = rt::block_on(runtime, stream->next());
    EXPECT_TRUE(item && *item && **item);
    auto watch = std::make_unique<HeldWatch>(runtime.executor(), std::move(stream), std::move(***item), 7);
    return {std::move(watch), request.id};
  }
  static std::string latest_text(const HeldWatch& watch) {
    auto item = watch.latest();
    return item ? json::write(*item) : "none";
  }
};

TEST_F(McpHeldWatch, KeepsTheLastItemUntilTheStreamEnds) {
  auto [watch, id] = held(R"({"revision":1})");
  EXPECT_EQ(watch->opened_at(), 7u);
  EXPECT_EQ(latest_text(*watch), R"({"revision":1})");
  send(rpc::ServerFrame::item_frame(id, parse(R"({"revision":2})")));
  send(rpc::ServerFrame::item_frame(id, parse(R"({"revision":3})")));
  EXPECT_TRUE(test::eventually([&] { return latest_text(*watch) == R"({"revision":3})"; }));
  send(rpc::ServerFrame::done_frame(id));
  EXPECT_TRUE(test::eventually([&] { return latest_text(*watch) == "none"; }));
}

TEST_F(McpHeldWatch, AFailedStreamOrALostConnectionLeavesNothingHeld) {
  auto [failed, failed_id] = held(R"({"revision":1})");
  send(rpc::ServerFrame::err_frame(failed_id, "boom"));
  EXPECT_TRUE(test::eventually([&] { return latest_text(*failed) == "none"; }));

  auto [lost, lost_id] = held(R"({"revision":1})");
  from_server.reset();  // the connection ends
  EXPECT_TRUE(test::eventually([&] { return latest_text(*lost) == "none"; }));
}

TEST_F(McpHeldWatch, DroppingTheWatchCancelsItsStream) {
  auto [watch, id] = held(R"({"revision":1})");
  watch.reset();
  auto cancel = next_request();
  EXPECT_EQ(cancel.id, id);
  EXPECT_TRUE(cancel.cancel);
}

}  // namespace
}  // namespace tessarin::mcp
