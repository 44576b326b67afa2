// An echo service for the preview tests: a loopback listener whose every
// connection gets back what it sends (and the end of it), offered to the
// peers as the service "echo".
//
// Header-only; the listener's tasks belong to the caller's tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::test {

class EchoServices final : public engine::previews::PreviewServices {
public:
  explicit EchoServices(engine::previews::Endpoint to) : to_(to) {}
  rt::Awaitable<Result<engine::previews::Socket>> connect_from(std::optional<std::string>, std::string id) override {
    if (id != "echo") co_return fail("no such service");
    auto socket = co_await engine::previews::connect_tcp(to_);
    co_return socket;
  }

private:
  engine::previews::Endpoint to_;
};

inline rt::Awaitable<void> echo_all(boost::asio::ip::tcp::acceptor& acceptor, rt::TaskTracker& tasks, rt::Executor ex) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    engine::previews::Socket socket(rt::io_executor_of(ex));
    auto [ec] = co_await acceptor.async_accept(socket, tuple);
    if (ec) co_return;
    (void)tasks.spawn(ex, [s = std::move(socket)]() mutable -> rt::Awaitable<void> {
      constexpr auto each = asio::as_tuple(asio::use_awaitable);
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(buffer), each);
        if (rec) break;
        auto [wec, put] = co_await asio::async_write(s, asio::buffer(buffer.data(), got), each);
        if (wec) break;
      }
      boost::system::error_code ignored;
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }
}

}  // namespace tessarin::test
