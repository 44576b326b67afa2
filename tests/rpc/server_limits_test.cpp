// The local server at its limits: a message above 512 MiB (announced by
// frame headers, so nothing that large is ever sent or allocated) and an
// accept that fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/runtime/clock.hpp"
#include "support.hpp"

namespace tessarin::rpc::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t limit = 512ull * 1024 * 1024;

// A masked client frame header (mask key 0, so the payload goes as it is).
std::string frame_header(std::uint8_t first_byte, std::uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>(first_byte));
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  h.append(4, '\0');
  return h;
}

TEST_F(ServerFixture, AMessageAboveTheLimitEndsOnlyItsOwnConnection) {
  const std::string piece = R"({"id":1,"method":)";  // 17 bytes
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one frame announcing the limit plus one byte", frame_header(0x81, limit + 1)},
      {"a fragment, then a continuation that takes the message past the limit",
       frame_header(0x01, piece.size()) + piece + frame_header(0x80, limit + 1 - piece.size())},
  };
  (void)LogCapture::instance();
  std::size_t seen = 0;
  RawWebSocket bystander(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWebSocket ws(port);
    ws.connection.write(c.bytes);
    auto close = ws.read_frame();
    EXPECT_EQ(close.opcode, 0x8);
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]),
              1009)
        << "closed as too big";
    ws.connection.read_all();  // then the server hangs up
    ws.connection.socket.close();
    const auto expected = ++seen;
    EXPECT_TRUE(eventually([&] {
      return LogCapture::instance()
                 .lines_with("rpc: lost a viewport connection reason=reading the socket failed: ")
                 .size() >= expected;
    }));

    bystander.send_text(R"({"id":7,"method":"Echo","params":"still here"})");
    EXPECT_EQ(bystander.read_message(), R"({"id":7,"ok":"still here"})");
  }
}

// A listening socket on 127.0.0.1 whose accepts the test can make fail: a
// listener shut down for reading fails every accept (EINVAL).
class BreakableListener {
public:
  BreakableListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    control_ = ::dup(fd_);
  }
  ~BreakableListener() { ::close(control_); }

  BreakableListener(const BreakableListener&) = delete;
  BreakableListener& operator=(const BreakableListener&) = delete;

  // Handed to the server, which owns it from then on.
  int release_fd() { return std::exchange(fd_, -1); }
  void break_accepts() { ::shutdown(control_, SHUT_RD); }

private:
  int fd_ = -1;
  int control_ = -1;
};

TEST(AcceptLoop, AFailedAcceptPausesOneHundredMillisecondsAndTheLoopNeverGivesUp) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  rt::SimClock clock;
  BreakableListener socket;
  auto listener = RpcListener::adopt_native(runtime.executor(), socket.release_fd());
  ASSERT_TRUE(listener) << listener.error().message();
  auto server = rt::spawn(runtime.executor(),
                          run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(test_token),
                                              std::make_shared<TestHandler>(), clock));
  auto& log = LogCapture::instance();
  // The log is the process's: count from what earlier runs left in it.
  const auto earlier = log.lines_with("rpc: accept failed").size();
  const auto failures = [&] { return log.lines_with("rpc: accept failed").size() - earlier; };
  socket.break_accepts();
  ASSERT_TRUE(eventually([&] { return failures() == 1 && clock.pending_timers() == 1; })) << "the failed accept pauses";
  EXPECT_FALSE(log.lines_with("rpc: accept failed error=").empty());
  clock.advance(99ms);
  EXPECT_EQ(failures(), 1u) << "no accept before the pause ran out";
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return failures() == 2; })) << "the loop tries again after 100 ms";
  // It never gives up: the same persistent failure pauses again.
  EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(100ms);
  EXPECT_TRUE(eventually([&] { return failures() == 3; }));

  server.abort();
  (void)rt::block_on(runtime, server.join());
}

}  // namespace
}  // namespace tessarin::rpc::testing

namespace tessarin::rpc::testing {
namespace {

TEST_F(ServerFixture, AMalformedFrameIsLoggedWithoutTheValuesItCarried) {
  auto& log = LogCapture::instance();
  RawWebSocket ws(port);
  // An id of the wrong type makes the frame unreadable; the method text is
  // what a careless client might have put a secret in.
  ws.send_text(R"({"id":"sk-live-0123456789","method":"Echo"})");
  ws.send_text(R"({"id":8,"method":"Echo","params":1})");
  EXPECT_EQ(ws.read_message(), R"({"id":8,"ok":1})");
  ASSERT_TRUE(eventually([&] { return !log.lines_with("rpc: dropping malformed client frame").empty(); }));
  EXPECT_EQ(log.lines_with("sk-live-0123456789").size(), 0u);
  EXPECT_NE(log.lines_with("rpc: dropping malformed client frame").front().find("invalid type: string"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::rpc::testing
