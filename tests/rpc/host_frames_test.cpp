// The host side of a device room over bare frame queues: echo replies,
// nudge acknowledgements and one virtual connection per dialling id.
#include <gtest/gtest.h>

#include "rpc/device_room/frame.hpp"
#include "rpc/device_room/host.hpp"
#include "support.hpp"

namespace tessarin::rpc::device_room {
namespace {

struct HostFrames : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::Channel<std::string> in = rt::channel<std::string>(64);
  rt::Channel<std::string> out = rt::channel<std::string>(64);
  std::vector<std::string> nudged;
  std::mutex nudged_mutex;
  rt::JoinHandle<void> room;

  void SetUp() override {
    room = rt::spawn(runtime.executor(),
                     serve_room_frames(std::move(in.receiver), out.sender, std::make_shared<testing::TestHandler>(),
                                       [this](std::string_view chat) {
                                         std::lock_guard lock(nudged_mutex);
                                         nudged.emplace_back(chat);
                                         return chat != "refused";
                                       }));
    out.sender.reset();
  }
  void TearDown() override {
    in.sender.reset();
    (void)rt::block_on(runtime, room.join());
  }
  void send(const DeviceFrameHeader& header, std::string_view payload) {
    ASSERT_EQ(in.sender.try_send(*encode_frame(header, payload)), rt::TrySend::sent);
  }
  DeviceFrame next() { return *decode_frame(rt::block_on(runtime, out.receiver.recv()).value().value()); }
};

TEST_F(HostFrames, EchoesNudgesAndIgnoredFramesInOrder) {
  send({"echo", "echo", {}, {}}, "x");                        // no from: ignored
  send({"rpc", "rpc", {}, {}}, R"({"id":1,"method":"Echo"})");  // no from: ignored
  send({"c", "nudge", {}, "conn"}, R"({"chatId":"c"})");      // nudge with from: ignored
  send({"c", "nudge", {}, {}}, R"({"chatId":"c1"})");         // no token: told, not acknowledged
  send({"c", "nudge", {}, {}}, R"({"chatId":"refused","token":"t"})");
  send({"c", "nudge", {}, {}}, R"({"chatId":"c2","token":"t"})");
  send({"echo", "echo", {}, "C"}, "1");
  auto ack = next();
  EXPECT_EQ(ack.header, (DeviceFrameHeader{"c2", "nudgeAck", {}, {}}));
  EXPECT_EQ(ack.payload, R"({"chatId":"c2","token":"t"})");
  auto echo = next();
  EXPECT_EQ(echo.header, (DeviceFrameHeader{"echo", "echo", "C", {}}));
  EXPECT_EQ(echo.payload, "1");
  std::lock_guard lock(nudged_mutex);
  EXPECT_EQ(nudged, (std::vector<std::string>{"c1", "refused", "c2"}));
}

TEST_F(HostFrames, EachDiallingConnectionGetsItsOwnRequestTable) {
  send({"rpc", "rpc", {}, "A"}, R"({"id":1,"method":"Echo","params":"a"})");
  send({"rpc", "rpc", {}, "B"}, R"({"id":1,"method":"Echo","params":"b"})");
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto f = next();
    ASSERT_TRUE(f.header.to);
    replies[*f.header.to] = f.payload;
  }
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{"A", R"({"id":1,"ok":"a"})"},
                                                         {"B", R"({"id":1,"ok":"b"})"}}));
}

// A room whose socket takes nothing (a slow relay link) holds about one
// frame of the connection's stream, not a queue full of its items: a reply
// to another connection made meanwhile lands right behind them. Every item
// still comes, in order, once the room reads.
TEST(HostFramesPacing, AStreamIntoARoomThatReadsNothingHoldsAboutOneFrame) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  auto in = rt::channel<std::string>(64);
  auto out = rt::channel<std::string>(256);
  const auto room_out = out.sender;
  auto room = rt::spawn(runtime.executor(), serve_room_frames(std::move(in.receiver), std::move(out.sender),
                                                              std::make_shared<testing::TestHandler>(), {}));
  const auto send = [&](std::string_view from, std::string_view text) {
    ASSERT_EQ(in.sender.try_send(*encode_frame({"rpc", "rpc", {}, std::string(from)}, text)), rt::TrySend::sent);
  };
  const std::uint64_t items = 600;
  send("A", R"({"id":1,"method":"Count","params":{"n":600}})");
  ASSERT_TRUE(testing::eventually([&] { return room_out.queued() >= 1; }));
  send("B", R"({"id":1,"method":"Echo","params":"b"})");
  ASSERT_TRUE(testing::eventually([&] { return room_out.queued() >= 3; }));
  // Two of the stream's frames (the next out and one behind it) and the
  // reply; at most one more of each connection comes while the room reads.
  EXPECT_EQ(room_out.queued(), 3u);
  std::vector<std::uint64_t> got;
  bool echoed = false;
  while (got.size() < items) {
    auto frame = *decode_frame(rt::block_on(runtime, out.receiver.recv()).value().value());
    ASSERT_TRUE(frame.header.to);
    auto reply = testing::parse(frame.payload);
    if (*frame.header.to == "B") {
      EXPECT_EQ(reply.find("ok")->as_string(), "b");
      echoed = true;
      continue;
    }
    got.push_back(reply.find("item")->as_uint());
    EXPECT_LE(room_out.queued(), 3u);
  }
  EXPECT_TRUE(echoed);
  for (std::uint64_t i = 0; i < items; ++i) ASSERT_EQ(got[i], i);
  in.sender.reset();
  (void)rt::block_on(runtime, room.join());
}

// The count of connected clients follows the connections the room opens and
// tears down, and falls to 0 when the room connection ends.
TEST(HostFramesCount, ConnectionsAreCountedAsTheyComeAndGo) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  auto in = rt::channel<std::string>(64);
  auto out = rt::channel<std::string>(64);
  std::mutex counts_mutex;
  std::vector<std::size_t> counts;
  auto room = rt::spawn(runtime.executor(),
                        serve_room_frames(std::move(in.receiver), out.sender, std::make_shared<testing::TestHandler>(),
                                          {}, [&](std::size_t n) {
                                            std::lock_guard lock(counts_mutex);
                                            counts.push_back(n);
                                          }));
  auto send = [&](const DeviceFrameHeader& header, std::string_view payload) {
    ASSERT_EQ(in.sender.try_send(*encode_frame(header, payload)), rt::TrySend::sent);
  };
  auto reply = [&] { return *decode_frame(rt::block_on(runtime, out.receiver.recv()).value().value()); };
  send({"rpc", "rpc", {}, "A"}, R"({"id":1,"method":"Echo","params":"a"})");
  (void)reply();
  send({"rpc", "rpc", {}, "A"}, R"({"id":2,"method":"Echo","params":"a"})");
  (void)reply();
  send({"rpc", "rpc", {}, "B"}, R"({"id":1,"method":"Echo","params":"b"})");
  (void)reply();
  send({" relay", std::string(kind_relay), {}, "A"}, R"({"error":"peer_gone"})");
  send({" relay", std::string(kind_relay), {}, "nobody"}, R"({"error":"peer_gone"})");
  in.sender.reset();
  (void)rt::block_on(runtime, room.join());
  std::lock_guard lock(counts_mutex);
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 1, 0}));
}

}  // namespace
}  // namespace tessarin::rpc::device_room
