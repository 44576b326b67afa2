// A loopback TCP proxy in front of a server, for tests of what a cut
// connection does to a call under way: it carries the bytes of every
// connection both ways until the test tells it to drop what the server
// sends (the call arrives, its answer never does) or to cut every open
// connection (both of its sockets closed at once). New connections are
// carried again after a cut, unless the proxy refuses them (closed as soon
// as they are accepted).
//
// Header-only. The proxy runs on a thread of its own; its methods may be
// called from any thread and take effect before they return.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace tessarin::test {

class CuttingProxy {
public:
  explicit CuttingProxy(std::uint16_t target_port) : target_(target_port) {
    namespace asio = boost::asio;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CuttingProxy() {
    io_.stop();
    thread_.join();
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // From now on, what the server sends on the open connections is dropped.
  void drop_replies() {
    on_io([this] { dropping_ = true; });
  }
  // Closes every open connection on both sides; what comes after is
  // carried again (and no longer dropped).
  void cut() {
    on_io([this] {
      dropping_ = false;
      for (auto& pair : pairs_) {
        boost::system::error_code ignored;
        pair.client->close(ignored);
        pair.server->close(ignored);
      }
      pairs_.clear();
    });
  }
  // New connections are closed as soon as they are accepted (or carried
  // again).
  void refuse(bool on) {
    on_io([this, on] { refusing_ = on; });
  }
  // Connections accepted so far, refused ones included.
  std::size_t accepted() const { return accepted_.load(); }

private:
  using tcp = boost::asio::ip::tcp;
  struct Pair {
    std::shared_ptr<tcp::socket> client;
    std::shared_ptr<tcp::socket> server;
  };

  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted_;
      if (refusing_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(io_, carry(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  boost::asio::awaitable<void> carry(std::shared_ptr<tcp::socket> client) {
    namespace asio = boost::asio;
    auto server = std::make_shared<tcp::socket>(io_);
    try {
      co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), asio::use_awaitable);
    } catch (...) {
      boost::system::error_code ignored;
      client->close(ignored);
      co_return;
    }
    pairs_.push_back({client, server});
    asio::co_spawn(io_, pipe(client, server, false), asio::detached);
    asio::co_spawn(io_, pipe(server, client, true), asio::detached);
  }

  boost::asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    bool from_server) {
    namespace asio = boost::asio;
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        auto n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        if (from_server && dropping_) continue;
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  // Touched on the proxy's thread only.
  std::vector<Pair> pairs_;
  bool dropping_ = false;
  bool refusing_ = false;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace tessarin::test
