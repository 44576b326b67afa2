// A dialled WebSocket's reads and its idle limit, against a peer written by
// hand on 127.0.0.1 that puts exact bytes on the wire: messages of a burst
// come whole and in order whether read() or read_ready() takes them, and
// read_ready() takes only binary messages that are already whole (never
// waiting); frames written together with the upgrade's answer are not lost;
// a peer gone mid-frame ends the reads; a silent peer is pinged and then
// given up, while a peer that answers pings or keeps sending is kept.
//
// The idle limit runs on the socket's own timer (as Beast's did), so its
// cases wait some hundred milliseconds of real time.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/task.hpp"
#include "rpc/ws/beast_socket.hpp"
#include "rpc/ws/read_ahead.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Dialled = detail::BeastSocket<detail::ReadAhead<detail::TcpSocket>>;

// A server frame (unmasked).
std::string frame(int opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out.append(payload);
  return out;
}
std::string binary(std::string_view payload) { return frame(2, payload); }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + n);
  return s;
}

// The peer: one connection, driven from the test's own thread.
struct Peer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket socket{io};

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }

  // Takes the connection and answers its upgrade, with `first` in the same
  // write as the answer; with `cut`, the answer's last `cut` bytes go in a
  // second write, a moment later, together with `first`.
  void accept(std::string_view first, std::size_t cut = 0) {
    acceptor.accept(socket);
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    const std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name) + name.size();
    const auto key = request.substr(at, request.find("\r\n", at) - at);
    boost::beast::websocket::detail::sec_ws_accept_type answer;
    boost::beast::websocket::detail::make_sec_ws_accept(answer, key);
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      std::string(answer.data(), answer.size()) + "\r\n\r\n";
    out.append(first);
    const std::size_t answer_size = out.size() - first.size();
    if (cut != 0) {
      asio::write(socket, asio::buffer(out.data(), answer_size - cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      out.erase(0, answer_size - cut);
    }
    asio::write(socket, asio::buffer(out));
  }
  void write(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

  // The client's next frame (masked): its opcode and payload; -1 once the
  // client is gone.
  std::pair<int, std::string> read_frame() {
    boost::system::error_code ec;
    unsigned char head[2];
    if (asio::read(socket, asio::buffer(head), ec) != 2) return {-1, {}};
    std::uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t bytes = len == 126 ? 2 : 8;
      if (asio::read(socket, asio::buffer(ext, bytes), ec) != bytes) return {-1, {}};
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | ext[i];
    }
    unsigned char mask[4];
    if (asio::read(socket, asio::buffer(mask), ec) != 4) return {-1, {}};
    std::string payload(len, '\0');
    if (asio::read(socket, asio::buffer(payload), ec) != len) return {-1, {}};
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return {head[0] & 0x0f, payload};
  }
};

template <std::size_t Workers>
struct WsReadsOn : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = Workers}};
  Peer peer;

  // Dials the peer, which answers with `first` along.
  std::unique_ptr<Socket> dial_peer(std::string_view first) {
    std::thread accepting([&] { peer.accept(first); });
    auto dialled = rt::block_on(runtime, ws::dial(peer.url(), {.clock = rt::system_clock()}));
    accepting.join();
    EXPECT_TRUE(dialled && *dialled);
    return dialled && *dialled ? std::move(**dialled) : nullptr;
  }
};
using WsReads = WsReadsOn<1>;
// A second worker completes socket reads while the first holds the
// socket's strand.
using WsReadsOnTwoWorkers = WsReadsOn<2>;

struct Got {
  bool text = false;
  std::string data;
  bool ready = false;  // taken by read_ready()
};

TEST_F(WsReads, BurstsComeWholeAndInOrderWhicheverReadTakesThem) {
  struct Sent {
    bool text;
    std::string data;
  };
  std::vector<Sent> sent;
  std::string burst;
  for (std::size_t n : {0u, 1u, 125u, 126u, 1535u, 1536u, 1537u, 65535u, 65536u, 70000u, 300000u}) {
    sent.push_back({false, pattern(n)});
    burst += binary(sent.back().data);
  }
  // A ping among the messages, a text message and a fragmented one.
  burst += frame(9, "p");
  sent.push_back({true, "a text message"});
  burst += frame(1, sent.back().data);
  sent.push_back({false, "fragmented"});
  burst += frame(2, "frag", false) + frame(0, "mented");
  for (int i = 0; i < 200; ++i) {
    sent.push_back({false, "row " + std::to_string(i)});
    burst += binary(sent.back().data);
  }
  auto socket = dial_peer(burst);
  ASSERT_TRUE(socket);
  auto got = rt::block_on(runtime, [&]() -> rt::Awaitable<std::vector<Got>> {
    std::vector<Got> out;
    while (out.size() < sent.size()) {
      auto ready = socket->read_ready();
      if (ready && *ready) {
        out.push_back({(*ready)->text, std::move((*ready)->data), true});
        continue;
      }
      auto message = co_await socket->read();
      if (!message || !*message) break;
      out.push_back({(*message)->text, std::move((*message)->data), false});
    }
    co_return out;
  }());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), sent.size());
  int taken_ready = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ((*got)[i].text, sent[i].text) << i;
    EXPECT_EQ((*got)[i].data, sent[i].data) << i;
    if ((*got)[i].ready) {
      ++taken_ready;
      EXPECT_FALSE((*got)[i].text) << i;
      EXPECT_NE((*got)[i].data, "fragmented") << i;
    }
  }
  EXPECT_GT(taken_ready, 0);
  // The ping was answered on the way.
  auto [opcode, payload] = peer.read_frame();
  EXPECT_EQ(opcode, 10);
  EXPECT_EQ(payload, "p");
}

// The answer's head reaches the client in two reads, its closing blank line
// cut at every place: the messages behind it still come whole and in order,
// none of their bytes taken by the HTTP parser.
TEST_F(WsReads, AnAnswerCutInItsBlankLineLosesNoFrameByte) {
  std::string burst;
  std::vector<std::string> sent;
  // More than Beast's HTTP read asks for at once, so that what it would
  // take past the blank line is a piece of a frame.
  for (int i = 0; i < 300; ++i) {
    sent.push_back(i == 150 ? pattern(70000) : "row " + std::to_string(i));
    burst += binary(sent.back());
  }
  for (std::size_t cut : {1u, 2u, 3u, 4u, 5u, 30u}) {
    SCOPED_TRACE(cut);
    Peer cut_peer;
    std::thread accepting([&] { cut_peer.accept(burst, cut); });
    auto dialled = rt::block_on(runtime, ws::dial(cut_peer.url(), {.clock = rt::system_clock()}));
    accepting.join();
    ASSERT_TRUE(dialled && *dialled);
    auto socket = std::move(**dialled);
    std::size_t taken_ready = 0;
    auto got = rt::block_on(runtime, [&]() -> rt::Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (out.size() < sent.size()) {
        // What the layer counts as read ahead must line up with Beast.
        auto ready = socket->read_ready();
        if (ready && *ready) {
          out.push_back(std::move((*ready)->data));
          ++taken_ready;
          continue;
        }
        auto message = co_await socket->read();
        if (!message || !*message) break;
        out.push_back(std::move((*message)->data));
      }
      co_return out;
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    // Everything had arrived: nearly every message is taken without a wait,
    // which only happens when the layer's frames start where Beast's do.
    EXPECT_GT(taken_ready, sent.size() / 2);
  }
}

TEST_F(WsReads, AMessageHalfArrivedWaitsForRead) {
  const auto big = pattern(5000);
  const auto whole = binary(big);
  auto socket = dial_peer(binary("a") + whole.substr(0, 2000));
  ASSERT_TRUE(socket);
  std::promise<void> looked;
  std::thread rest([&] {
    looked.get_future().wait();
    peer.write(whole.substr(2000));
  });
  auto got = rt::block_on(runtime, [&]() -> rt::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = co_await socket->read();
    if (first && *first) out.push_back((*first)->data);
    // Half of the next message is here: it is left to read().
    auto ready = socket->read_ready();
    out.push_back(ready && *ready ? "taken" : "left");
    looked.set_value();
    auto second = co_await socket->read();
    if (second && *second) out.push_back((*second)->data);
    co_return out;
  }());
  rest.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "left", big}));
}

TEST_F(WsReads, APeerGoneMidFrameEndsTheReads) {
  auto socket = dial_peer(binary("a") + binary(pattern(5000)).substr(0, 2000));
  ASSERT_TRUE(socket);
  peer.socket.close();
  auto ends = rt::block_on(runtime, [&]() -> rt::Awaitable<bool> {
    auto first = co_await socket->read();
    if (!first || !*first || (*first)->data != "a") co_return false;
    auto second = co_await socket->read();
    co_return !second || !*second;
  }());
  ASSERT_TRUE(ends);
  EXPECT_TRUE(*ends);
}

TEST_F(WsReads, ASilentPeerIsPingedThenGivenUp) {
  auto socket = dial_peer("");
  ASSERT_TRUE(socket);
  auto* dialled = dynamic_cast<Dialled*>(socket.get());
  ASSERT_NE(dialled, nullptr);
  dialled->watch_idle(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = rt::block_on(runtime, socket->read());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "The socket was closed due to a timeout");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  // The ping went out before the socket was given up.
  EXPECT_EQ(peer.read_frame().first, 9);
}

TEST_F(WsReads, APeerThatAnswersPingsIsKeptThroughQuietTime) {
  auto socket = dial_peer("");
  ASSERT_TRUE(socket);
  dynamic_cast<Dialled&>(*socket).watch_idle(100ms);
  std::thread answering([&] {
    const auto until = std::chrono::steady_clock::now() + 450ms;
    int pings = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto [opcode, payload] = peer.read_frame();
      if (opcode != 9) break;
      ++pings;
      peer.write(frame(10, payload));
    }
    peer.write(binary("late, after " + std::to_string(pings) + " pings"));
  });
  auto message = rt::block_on(runtime, socket->read());
  answering.join();
  ASSERT_TRUE(message && *message);
  EXPECT_TRUE((*message)->data.starts_with("late, after ")) << (*message)->data;
  EXPECT_NE((*message)->data, "late, after 0 pings");
}

TEST_F(WsReads, MessagesKeepTheSocketWithoutPongs) {
  auto socket = dial_peer("");
  ASSERT_TRUE(socket);
  dynamic_cast<Dialled&>(*socket).watch_idle(100ms);
  // The peer never reads, so no ping of the socket is answered.
  std::thread sending([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(40ms);
      peer.write(binary("tick " + std::to_string(i)));
    }
  });
  auto count = rt::block_on(runtime, [&]() -> rt::Awaitable<int> {
    int n = 0;
    while (n < 10) {
      auto message = co_await socket->read();
      if (!message || !*message) break;
      ++n;
    }
    co_return n;
  }());
  sending.join();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 10);
}

// The owner may shut a socket and drop it at once, with a read and a write
// still under way: each reports its failure afterwards, and neither touches
// the socket that is gone (the sanitizers see it if one does).
TEST_F(WsReads, ASocketShutAndDroppedMidOperationReportsEachFailure) {
  auto socket = dial_peer("");
  ASSERT_TRUE(socket);
  dynamic_cast<Dialled&>(*socket).watch_idle(10s);
  struct Events : SocketEvents {
    std::promise<bool> read_failed;
    std::promise<bool> write_failed;
    void on_read(Result<std::optional<MessageView>> message) override { read_failed.set_value(!message); }
    void on_written(Result<void> outcome) override { write_failed.set_value(!outcome); }
  };
  auto events = std::make_shared<Events>();
  auto read_failed = events->read_failed.get_future();
  auto write_failed = events->write_failed.get_future();
  // More than the socket buffers take while the peer reads nothing, so the
  // write is still under way when the socket goes.
  const std::string big = pattern(64 << 20);
  const auto strand = rt::new_strand(runtime.executor());
  std::promise<void> dropped;
  asio::post(strand, [&] {
    socket->start_read(strand, events);
    socket->start_write(strand, big, false, events);
    socket->shut();
    socket.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
  ASSERT_EQ(read_failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read_failed.get());
  ASSERT_EQ(write_failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(write_failed.get());
}

// A read whose bytes came in while its owner held the strand completes after
// the owner shut and dropped the socket: it reports the read as failed and
// touches nothing of the socket (the sanitizers see it if it does).
TEST_F(WsReadsOnTwoWorkers, AReadThatArrivesAsTheSocketIsDroppedTouchesNothingOfIt) {
  auto socket = dial_peer("");
  ASSERT_TRUE(socket);
  struct Events : SocketEvents {
    std::promise<bool> read_failed;
    void on_read(Result<std::optional<MessageView>> message) override { read_failed.set_value(!message); }
    void on_written(Result<void>) override {}
  };
  auto events = std::make_shared<Events>();
  auto read_failed = events->read_failed.get_future();
  const auto strand = rt::new_strand(runtime.executor());
  std::promise<void> gone;
  asio::post(strand, [&] {
    socket->start_read(strand, events);
    // The other worker reads the frame meanwhile and waits for the strand.
    peer.write(binary("too late"));
    std::this_thread::sleep_for(100ms);
    socket->shut();
    socket.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  ASSERT_EQ(read_failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read_failed.get());
}

}  // namespace
}  // namespace tessarin::rpc::ws
