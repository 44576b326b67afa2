// The local server against connections that never finish their upgrade
// request, and against a window that goes silent: such connections are
// bounded, timed out and closed, while an authorised client is served.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "counted_server.hpp"
#include "rpc/client.hpp"

namespace tessarin::rpc::testing {
namespace {

using namespace std::chrono_literals;

std::size_t count_closed(std::vector<std::unique_ptr<RawConnection>>& connections) {
  std::size_t n = 0;
  for (auto& c : connections) n += closed_by_server(*c) ? 1 : 0;
  return n;
}

void expect_served(std::uint16_t port) {
  RawWebSocket window(port);
  window.send_text(R"({"id":1,"method":"Echo","params":"served"})");
  EXPECT_EQ(window.read_message(), R"({"id":1,"ok":"served"})");
}

TEST_F(CountedServer, StalledUpgradeRequestsAreBoundedAndTheWindowIsStillServed) {
  const std::size_t stalled = 3 * max_waiting_handshakes;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (std::size_t i = 0; i < stalled; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port));
    // Some send nothing, some stop inside the request.
    if (i % 2 == 1) connections.back()->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  ASSERT_TRUE(eventually([&] { return count_closed(connections) == stalled - max_waiting_handshakes; }))
      << "the oldest are closed once " << max_waiting_handshakes << " wait";
  // The last eviction can close its socket on another worker a moment
  // before the accept loop counts the newcomer that caused it.
  EXPECT_TRUE(eventually([&] { return counts->handshakes == max_waiting_handshakes; })) << counts->handshakes;

  expect_served(port);
  EXPECT_LE(counts->handshakes, max_waiting_handshakes);
}

TEST_F(CountedServer, TheUpgradeRequestHasTenSecondsToArrive) {
  auto& log = LogCapture::instance();
  const auto earlier = log.lines_with("rpc: websocket handshake failed error=timed out after 10000 ms").size();
  const std::string request = upgrade_request("Authorization: Bearer " + test_token + "\r\n");
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"the request line only", "GET / HTTP/1.1\r\n"},
      {"all but the blank line", request.substr(0, request.size() - 2)},
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const auto& c : cases) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    if (!c.sent.empty()) stalled.back()->write(c.sent);
  }
  // A slow client that completes its request within the time still gets in.
  RawConnection slow(port);
  slow.write(request.substr(0, 20));
  ASSERT_TRUE(eventually([&] { return counts->handshakes == 4 && clock.pending_timers() == 4; }));
  clock.advance(5s);
  slow.write(request.substr(20));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) head += slow.read_exact(1);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  ASSERT_TRUE(eventually([&] { return counts->connections == 1; }));

  clock.advance(handshake_deadline - 5s - 1ms);
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_FALSE(closed_by_server(*stalled[i])) << cases[i].name;
  EXPECT_EQ(counts->handshakes, 3u);
  clock.advance(1ms);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stalled[i]->read_all(), "") << "closed without a response";
  }
  EXPECT_TRUE(eventually([&] { return counts->handshakes == 0; }));
  EXPECT_TRUE(eventually([&] {
    return log.lines_with("rpc: websocket handshake failed error=timed out after 10000 ms").size() - earlier == 3;
  }));
  EXPECT_EQ(counts->connections, 1u) << "the slow client's connection stays";
}

// Reads the next frame the server sends: a ping, when `opcode` is 0x9.
void expect_frame(RawWebSocket& ws, int opcode) { EXPECT_EQ(ws.read_frame().opcode, opcode); }

// A masked control frame without payload from the client.
void send_control(RawWebSocket& ws, int opcode) {
  ws.connection.write(std::string{static_cast<char>(0x80 | opcode), static_cast<char>(0x80), 0, 0, 0, 0});
}

TEST_F(CountedServer, AQuietConnectionIsPingedAndClosedWhenItDoesNotAnswer) {
  auto& log = LogCapture::instance();
  const auto earlier =
      log.lines_with("rpc: lost a viewport connection reason=reading the socket failed: no answer").size();
  RawWebSocket silent(port);
  RawWebSocket answering(port);
  const auto probes_armed = [&](std::size_t n) {
    return eventually([&] { return clock.pending_timers() == n; });
  };
  ASSERT_TRUE(eventually([&] { return counts->connections == 2; }));
  ASSERT_TRUE(probes_armed(2));
  clock.advance(idle_probe);
  expect_frame(silent, 0x9);
  expect_frame(answering, 0x9);
  send_control(answering, 0xA);
  // The server answers a ping after reading the pong sent before it.
  send_control(answering, 0x9);
  expect_frame(answering, 0xA);

  ASSERT_TRUE(probes_armed(2));
  clock.advance(idle_probe);
  EXPECT_EQ(silent.connection.read_all(), "") << "closed after a ping went unanswered";
  EXPECT_TRUE(eventually([&] {
    return log.lines_with("rpc: lost a viewport connection reason=reading the socket failed: no answer to a ping "
                          "within 60 s")
                   .size() -
               earlier ==
           1;
  }));

  // The pong counted: the next probe finds the connection quiet and pings
  // it again rather than closing it.
  ASSERT_TRUE(probes_armed(1));
  clock.advance(idle_probe);
  expect_frame(answering, 0x9);
  answering.send_text(R"({"id":1,"method":"Echo"})");
  EXPECT_EQ(answering.read_message(), R"({"id":1,"ok":null})");
  EXPECT_EQ(counts->connections, 1u);
}

// A window that asked for more than its socket holds and then never read
// again (a hung window): no write of the server completes and its ping
// cannot go out behind the stalled write, so it is heard from no more, and
// the probes end it as they end a silent one.
TEST_F(CountedServer, AConnectionWhoseWritesStalledIsClosedByTheProbes) {
  auto& log = LogCapture::instance();
  const auto earlier =
      log.lines_with("rpc: lost a viewport connection reason=reading the socket failed: no answer").size();
  RawWebSocket stalled(port);
  const int small = 4096;
  ::setsockopt(stalled.connection.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send_text(R"({"id":1,"method":"Big","params":{"bytes":67108864}})");
  ASSERT_TRUE(eventually([&] { return counts->connections == 1; }));
  // The first probe finds the call it read (and writes that completed
  // while the socket's buffers filled), the next one pings, the one after
  // closes.
  for (int probe = 0; probe < 8; ++probe) {
    ASSERT_TRUE(eventually([&] { return counts->connections == 0 || clock.pending_timers() == 1; }));
    if (counts->connections == 0) break;
    clock.advance(idle_probe);
  }
  EXPECT_TRUE(eventually([&] { return counts->connections == 0; })) << "the stalled connection is still served";
  EXPECT_TRUE(eventually([&] {
    return log.lines_with("rpc: lost a viewport connection reason=reading the socket failed: no answer to a ping "
                          "within 60 s")
                   .size() -
               earlier ==
           1;
  }));
}

// A server in a child process whose descriptor limit leaves room for only
// `room` more descriptors, so that the rest of the tests keep theirs.
class ServerUnderDescriptorLimit {
public:
  explicit ServerUnderDescriptorLimit(std::size_t room) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only the standard streams and the pipe, as descriptor 3.
      ::dup2(fds[1], 3);
      ::close_range(4, ~0u, 0);
      serve(3, room);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ServerUnderDescriptorLimit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerUnderDescriptorLimit(const ServerUnderDescriptorLimit&) = delete;
  ServerUnderDescriptorLimit& operator=(const ServerUnderDescriptorLimit&) = delete;

  std::uint16_t port() const { return port_; }

private:
  // The child; reports the port on `report_fd`, then serves until killed.
  [[noreturn]] static void serve(int report_fd, std::size_t room) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
    auto listener = RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    if (!listener) ::_exit(1);
    const std::uint16_t port = listener->port();
    auto server = rt::spawn(runtime.executor(),
                            run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(test_token),
                                                std::make_shared<TestHandler>(), rt::system_clock()));
    // The limit counts descriptor numbers: `room` above the highest one
    // open now, when everything the server needs besides its connections is.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + room;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    if (::write(report_fd, &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(report_fd);
    (void)rt::block_on(runtime, server.join());
    ::_exit(0);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ServerOutOfDescriptors, StalledConnectionsMakeWayForTheWindow) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan (built together with ASan here) checks a dynamic type it meets
  // for the first time with the help of a pipe; in a process out of
  // descriptors that fails, and it takes the object for a wrong type.
  GTEST_SKIP() << "UBSan's type checks need spare descriptors";
#endif
  // Fewer descriptors than connections may wait for their upgrade: the
  // server runs out of descriptors before it reaches that bound.
  constexpr std::size_t room = 16;
  static_assert(room < max_waiting_handshakes);
  ServerUnderDescriptorLimit child(room);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (std::size_t i = 0; i < 3 * room; ++i) stalled.push_back(std::make_unique<RawConnection>(child.port()));

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  const auto url = "ws://127.0.0.1:" + std::to_string(child.port());
  auto client = rt::block_on(runtime, connect(url, test_token, {.clock = rt::system_clock()}));
  ASSERT_TRUE(client && *client);
  auto reply = rt::block_on(runtime, (**client)->call("Echo", json::Value("served")));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, json::Value("served"));
  // The stalled connections accepted first gave way (about all but `room`).
  EXPECT_GE(count_closed(stalled), stalled.size() / 2);
}

}  // namespace
}  // namespace tessarin::rpc::testing
