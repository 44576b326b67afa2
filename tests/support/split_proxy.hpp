// One loopback address in front of two fakes: a connection whose first
// request asks for "/device/..." (a device room or a nudge into one) goes
// to the relay's port, every other to the sync service's. Bytes are piped
// both ways unchanged, so WebSocket upgrades pass through.
//
// Header-only; its own thread runs from construction to destruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace tessarin::test {

class SplitProxy {
public:
  SplitProxy(std::uint16_t sync_port, std::uint16_t relay_port) : sync_(sync_port), relay_(relay_port) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SplitProxy() {
    io_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, route(std::move(socket)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> pipe(std::shared_ptr<boost::asio::ip::tcp::socket> from, std::shared_ptr<boost::asio::ip::tcp::socket> to) {
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        auto n = co_await from->async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable);
        co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n), boost::asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    to->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
  boost::asio::awaitable<void> route(boost::asio::ip::tcp::socket socket) {
    try {
      auto client = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      std::string head;
      std::array<char, 4096> buffer{};
      while (head.find("\r\n") == std::string::npos) {
        auto n = co_await client->async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable);
        head.append(buffer.data(), n);
      }
      const auto line = head.substr(0, head.find("\r\n"));
      const bool room = line.find(" /device/") != std::string::npos;
      auto server = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      co_await server->async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), room ? relay_ : sync_),
                                     boost::asio::use_awaitable);
      co_await boost::asio::async_write(*server, boost::asio::buffer(head), boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, pipe(client, server), boost::asio::detached);
      boost::asio::co_spawn(io_, pipe(server, client), boost::asio::detached);
    } catch (...) {
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t sync_, relay_, port_ = 0;
  std::thread thread_;
};

// The port of a "http://127.0.0.1:PORT" base.
inline std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

}  // namespace tessarin::test
