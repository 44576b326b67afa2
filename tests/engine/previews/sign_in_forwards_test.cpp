// Relayed sign-in callbacks: browser connections on the loopback listener
// reach the agent's callback server through preview streams (here over the
// loopback pair of multiplexers), at most eight at once, for the listener's
// lifetime, and all end with the sign-in's stop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/sign_in_forwards.hpp"

namespace tessarin::engine::previews {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The agent program's callback server: answers "ok:" and what it read.
rt::Awaitable<void> agent_server(Acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  for (;;) {
    Socket socket(rt::io_executor_of(ex));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, [s = std::move(socket)]() mutable -> rt::Awaitable<void> {
      std::string got;
      std::vector<char> buffer(4096);
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), use_tuple);
        if (rec) break;
        got.append(buffer.data(), n);
      }
      std::string reply = "ok:" + got;
      auto [wec, put] = co_await asio::async_write(s, asio::buffer(reply), use_tuple);
      (void)wec;
      (void)put;
    });
  }
}

class AgentPort final : public PreviewServices {
public:
  explicit AgentPort(Endpoint to) : to_(to) {}
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string>, std::string id) override {
    if (id != "agent-login:L1") co_return fail("no sign-in is waiting for this callback");
    auto socket = co_await connect_tcp(to_);
    co_return socket;
  }

private:
  Endpoint to_;
};

// A blocking browser connection on the test thread.
struct Browser {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Browser(std::uint16_t port) { socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
  std::string exchange(const std::string& request) {
    asio::write(socket, asio::buffer(request));
    socket.shutdown(tcp::socket::shutdown_send);
    return read_all();
  }
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      auto n = socket.read_some(asio::buffer(buffer), ec);
      out.append(buffer, n);
      if (ec) break;
    }
    return out;
  }
};

struct SignInForwards : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::Executor ex = runtime.executor();
  rt::SimClock clock;
  rt::TaskTracker tasks;
  rt::CancellationToken root;
  rt::CancellationToken stop = root.child();
  Acceptor agent{rt::io_executor_of(ex)};
  std::optional<PreviewMux> mux;
  std::shared_ptr<rt::AsyncSemaphore> permits = std::make_shared<rt::AsyncSemaphore>(sign_in_forward_permits);
  std::atomic<int> opened{0};
  std::atomic<int> streams_open{0};  // opens that the agent's side accepted
  bool hold = false;  // the opener waits for `stop`
  std::uint16_t port = 0;
  rt::JoinHandle<void> listener;

  SignInForwards() {
    agent.open(tcp::v4());
    agent.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    agent.listen();
    (void)tasks.spawn(ex, agent_server(agent, tasks, ex));
    mux = *start_loopback_pair(ex, std::make_shared<AgentPort>(agent.local_endpoint()), root, clock, tasks);
  }
  ~SignInForwards() override {
    root.cancel();
    boost::system::error_code ignored;
    agent.close(ignored);
    tasks.abort_all();
    rt::block_on(runtime, tasks.wait());
  }
  void start(std::string service = "agent-login:L1") {
    Acceptor listen(rt::io_executor_of(ex));
    listen.open(tcp::v4());
    listen.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    listen.listen();
    port = listen.local_endpoint().port();
    SignInStreamOpener opener = [this, service]() -> rt::Awaitable<Result<PreviewStream>> {
      ++opened;
      if (hold) co_await stop.cancelled();
      auto stream = co_await mux->open_stream(service, false);
      if (stream) ++streams_open;
      co_return stream;
    };
    listener = tasks.spawn(ex, serve_sign_in_callbacks({.listener = std::move(listen),
                                                        .lifetime = 60s,
                                                        .permits = permits,
                                                        .opener = std::move(opener),
                                                        .stop = stop,
                                                        .clock = &clock,
                                                        .tasks = &tasks}));
  }
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
};

TEST_F(SignInForwards, TheCallbackReachesTheAgentsPort) {
  start();
  Browser browser(port);
  EXPECT_EQ(browser.exchange("GET /callback?code=abc HTTP/1.1\r\n\r\n"), "ok:GET /callback?code=abc HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return permits->available() == sign_in_forward_permits; }));
}

TEST_F(SignInForwards, ARefusedStreamClosesTheBrowserConnection) {
  start("agent-login:other");
  Browser browser(port);
  EXPECT_EQ(browser.exchange("GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(eventually([&] { return permits->available() == sign_in_forward_permits; }));
}

TEST_F(SignInForwards, EightAtOnceAndStopEndsThemAll) {
  hold = true;
  start();
  std::vector<std::unique_ptr<Browser>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Browser>(port));
  ASSERT_TRUE(eventually([&] { return opened == 8; }));
  EXPECT_EQ(permits->available(), 0u);
  // The ninth is closed without a byte while eight are running.
  Browser ninth(port);
  EXPECT_EQ(ninth.read_all(), "");
  EXPECT_EQ(opened, 8);
  stop.cancel();
  for (auto& b : held) EXPECT_EQ(b->read_all(), "");
  EXPECT_TRUE(eventually([&] { return listener.is_finished(); }));
  EXPECT_TRUE(eventually([&] { return permits->available() == sign_in_forward_permits; }));
}

TEST_F(SignInForwards, TheLifetimeClosesTheListenerNotARunningForward) {
  start();
  Browser running(port);
  // Past the open's own reply limit, which runs on the same clock: the only
  // timer left is then the listener's lifetime.
  ASSERT_TRUE(eventually([&] { return streams_open == 1; }));
  asio::write(running.socket, asio::buffer(std::string("GET /late")));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return listener.is_finished(); }));
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket refused(io);
  refused.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec);
  running.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(running.read_all(), "ok:GET /late");
}

}  // namespace
}  // namespace tessarin::engine::previews
