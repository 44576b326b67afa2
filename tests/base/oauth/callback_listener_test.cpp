#include "base/oauth/callback_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/runtime/task.hpp"

namespace tessarin::oauth {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// A client on the test thread whose every wait is bounded in real time, so
// that a server that never answers or never closes fails the test instead
// of hanging it. (A receive time-out set on the socket would not do: Asio's
// blocking read waits on in poll() once the receive gives up.)
constexpr auto client_limit = 30s;

struct RawClient {
  boost::asio::io_context io;
  tcp::socket socket{io};
  explicit RawClient(std::uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void send(const std::string& text) { boost::asio::write(socket, boost::asio::buffer(text)); }
  // Everything until the server closes; a failure when it has not closed
  // within the limit.
  std::string read_all() {
    std::string out;
    bool ended = false;
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(out),
                            [&](boost::system::error_code, std::size_t) { ended = true; });
    io.restart();
    io.run_for(client_limit);
    if (!ended) {
      ADD_FAILURE() << "the server neither answered nor closed within " << client_limit.count() << " s";
      socket.cancel();
      io.restart();
      io.run();
    }
    return out;
  }
};

// The test's simulated clock, which also notes every deadline a wait was
// armed for: the test moves time only once the timer it means is set, not
// when some number of timers is.
class ArmedClock final : public rt::Clock {
public:
  rt::Instant now() const override { return sim_.now(); }
  std::int64_t wall_ms() const override { return sim_.wall_ms(); }
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    note(deadline);
    co_await sim_.sleep_until(deadline);
  }
  rt::Awaitable<bool> wait_until(rt::Instant deadline) const override {
    note(deadline);
    co_return co_await sim_.wait_until(deadline);
  }
  void sleep_blocking(rt::Duration d) const override { sim_.sleep_blocking(d); }
  void advance(rt::Duration d) { sim_.advance(d); }

  // Whether a wait was armed for `deadline` within the real `limit`.
  bool wait_armed(rt::Instant deadline, std::chrono::milliseconds limit = client_limit) const {
    std::unique_lock lock(mutex_);
    return armed_cv_.wait_for(lock, limit, [&] { return armed_.contains(deadline); });
  }

private:
  void note(rt::Instant deadline) const {
    {
      std::lock_guard lock(mutex_);
      armed_.insert(deadline);
    }
    armed_cv_.notify_all();
  }

  rt::SimClock sim_;
  mutable std::mutex mutex_;
  mutable std::condition_variable armed_cv_;
  mutable std::multiset<rt::Instant> armed_;
};

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Whether this process still has a socket listening on `port` (the
// listener's, by its descriptor). After it closed, a refused connect would
// not show as much: tests running beside this one may bind the freed port.
bool still_listening(int fd, std::uint16_t port) {
  int on = 0;
  socklen_t on_len = sizeof on;
  sockaddr_in at{};
  socklen_t at_len = sizeof at;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &on_len) != 0 || !on) return false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_len) != 0 || at.sin_family != AF_INET) return false;
  return ntohs(at.sin_port) == port;
}

bool can_connect(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct CallbackListener : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  ArmedClock clock;
  rt::CancellationToken stop;
  std::atomic<int> handled{0};
  std::uint16_t port = 0;
  int listen_fd = -1;
  rt::JoinHandle<void> task;

  // The handler answers "/done" as the end of the sign-in, everything else
  // with a page that keeps the listener waiting.
  void start(std::chrono::milliseconds lifetime = 900'000ms, std::chrono::milliseconds read_limit = 10'000ms) {
    auto acceptor = bind_loopback(runtime.executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port = acceptor->local_endpoint().port();
    listen_fd = acceptor->native_handle();
    EXPECT_EQ(acceptor->local_endpoint().address().to_string(), "127.0.0.1");
    CallbackHandler handler = [this](std::string target) -> rt::Awaitable<CallbackPage> {
      ++handled;
      co_return target == "/done" ? CallbackPage{200, "finished", true} : CallbackPage{404, "Not found.", false};
    };
    task = rt::spawn(runtime.executor(),
                     serve_callbacks(std::move(*acceptor), {.clock = clock, .lifetime = lifetime, .read_limit = read_limit},
                                     stop, std::move(handler)));
  }
  // A listener whose handler writes back the line it got, as it got it
  // ('\r' shown as "\\r"), and drops what begins with POST.
  void start_echo(CallbackListenerOptions options) {
    auto acceptor = bind_loopback(runtime.executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port = acceptor->local_endpoint().port();
    options.clock = clock;
    CallbackHandler handler = [this](std::string line) -> rt::Awaitable<CallbackPage> {
      ++handled;
      if (line.starts_with("POST")) co_return CallbackPage{.drop = true};
      std::string shown;
      for (char c : line) shown += c == '\r' ? std::string("\\r") : std::string(1, c);
      co_return CallbackPage{.raw = "seen " + shown};
    };
    task = rt::spawn(runtime.executor(), serve_callbacks(std::move(*acceptor), options, stop, std::move(handler)));
  }
  void wait_ended() {
    auto ended = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), client_limit, task.join()));
    EXPECT_TRUE(ended) << "the listener did not end: " << ended.error().message();
  }
};

TEST_F(CallbackListener, KeepsWaitingThroughOtherRequestsAndClosesWhenTheSignInIsDone) {
  start();
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {get_request("/favicon.ico"), "HTTP/1.1 404 Not Found"},
      {"POST /done HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(c.request);
    auto reply = client.read_all();
    EXPECT_EQ(status_line(reply), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(reply.find(std::string(100, 'a')), std::string::npos) << "the page echoes nothing";
  }
  EXPECT_EQ(handled.load(), 1) << "only the well-formed GET reaches the handler";
  EXPECT_TRUE(can_connect(port));

  RawClient done(port);
  done.send(get_request("/done"));
  auto reply = done.read_all();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("finished"), std::string::npos);
  EXPECT_NE(reply.find("Cache-Control: no-store"), std::string::npos);
  wait_ended();
  EXPECT_FALSE(still_listening(listen_fd, port)) << "the listener closed with the sign-in";
}

TEST_F(CallbackListener, ASilentClientHoldsUpNoOneAndIsDroppedAtItsReadLimit) {
  start(900'000ms, 10'000ms);
  RawClient silent(port);
  silent.send("GET /partial");  // a head that never ends

  RawClient other(port);
  other.send(get_request("/done"));
  EXPECT_EQ(status_line(other.read_all()), "HTTP/1.1 200 OK") << "answered while the silent one waits";
  wait_ended();
  // The listener ended with its sign-in, and took the silent connection with it.
  EXPECT_EQ(silent.read_all(), "");
}

TEST_F(CallbackListener, TheReadLimitAndTheLifetimeRunOnTheClock) {
  start(60'000ms, 5'000ms);
  RawClient silent(port);
  silent.send("GET /partial");
  // Time moves once the silent connection's read limit is set.
  ASSERT_TRUE(clock.wait_armed(rt::Instant{} + 5'000ms)) << "no read limit on the connection";
  clock.advance(5'001ms);
  EXPECT_EQ(silent.read_all(), "") << "dropped without a word";
  EXPECT_TRUE(can_connect(port)) << "the listener itself still waits";
  clock.advance(55'000ms);
  wait_ended();
  EXPECT_FALSE(still_listening(listen_fd, port));
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(CallbackListener, TheLineReadingsHandOverTheFirstLineAndWriteTheAnswerAsGiven) {
  struct Case {
    CallbackReading reading;
    std::string request;
    std::string answer;
  };
  const std::string unended = "GET /" + std::string(40, 'x');
  const std::vector<Case> cases = {
      {CallbackReading::request_line, "GET /x HTTP/1.1\r\n", "seen GET /x HTTP/1.1\\r"},
      {CallbackReading::request_line, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "seen GET /x HTTP/1.1\\r"},
      {CallbackReading::request_line, unended, ""},
      {CallbackReading::request_line, "POST /x HTTP/1.1\r\n", ""},
      {CallbackReading::head_as_it_comes, "GET /y HTTP/1.1\r\nHost: a\r\n\r\n", "seen GET /y HTTP/1.1\\r"},
      {CallbackReading::head_as_it_comes, unended + "\nX: " + std::string(40, 'y'), "seen " + unended},
      {CallbackReading::head_as_it_comes, "\r\n\r\n", "seen \\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    stop = rt::CancellationToken();
    start_echo({.clock = clock, .reading = c.reading, .line_limit = 32, .one_at_a_time = true});
    RawClient client(port);
    client.send(c.request);
    // A line that cannot end keeps the connection until its read limit.
    if (c.answer.empty() && !c.request.starts_with("POST")) {
      ASSERT_TRUE(clock.wait_armed(clock.now() + 10'000ms));
      clock.advance(10'001ms);
    }
    EXPECT_EQ(client.read_all(), c.answer);
    stop.cancel();
    wait_ended();
  }
}

TEST_F(CallbackListener, StopEndsItAtOnce) {
  start();
  ASSERT_TRUE(can_connect(port));
  stop.cancel();
  wait_ended();
  EXPECT_FALSE(still_listening(listen_fd, port));
}

}  // namespace
}  // namespace tessarin::oauth
