// A real server on 127.0.0.1 like ServerFixture, with its timeouts on a
// simulated clock and its counts in view, for the tests of its limits.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include "base/runtime/clock.hpp"
#include "support.hpp"

namespace tessarin::rpc::testing {

struct CountedServer : ::testing::Test {
  // Before the runtime: the server's timers live on it.
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<RpcServerCounts> counts = std::make_shared<RpcServerCounts>();
  std::uint16_t port = 0;
  rt::JoinHandle<void> server;

  void SetUp() override {
    auto listener = RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->port();
    server = rt::spawn(runtime.executor(),
                       run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(test_token),
                                           handler, clock, counts));
  }

  void TearDown() override {
    server.abort();
    (void)rt::block_on(runtime, server.join());
  }
};

// Whether the server has closed `connection` (end of stream, or a reset),
// without waiting; bytes the server sent before are left unread.
inline bool closed_by_server(RawConnection& connection) {
  pollfd p{connection.socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace tessarin::rpc::testing
