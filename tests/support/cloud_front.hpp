// One loopback address for the product's cloud as an engine reaches it,
// in front of the fakes that serve its parts: each request goes to the fake
// whose routes its path names (longest prefix first), with a prefix put in
// front of its path when that fake serves the routes below one. A WebSocket
// upgrade goes to its fake and the connection is piped both ways unchanged
// from then on; any other request is answered from a connection of its own
// to the fake, so a client that keeps its connection for the next request
// (as libcurl does) still reaches the right fake with each one.
//
// Header-only; its own thread runs from construction to destruction.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace tessarin::test {

class CloudFront {
public:
  struct Route {
    std::string prefix;         // of the request's path
    std::uint16_t port = 0;     // the fake's, on 127.0.0.1
    std::string put_before{};   // put in front of the path for that fake
  };

  explicit CloudFront(std::vector<Route> routes) : routes_(std::move(routes)) {
    std::ranges::sort(routes_, [](const Route& a, const Route& b) { return a.prefix.size() > b.prefix.size(); });
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CloudFront() {
    io_.stop();
    thread_.join();
  }
  CloudFront(const CloudFront&) = delete;
  CloudFront& operator=(const CloudFront&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::make_shared<Socket>(std::move(socket))), boost::asio::detached);
    }
  }

  const Route* route_of(std::string_view target) const {
    for (const auto& r : routes_)
      if (target.starts_with(r.prefix)) return &r;
    return nullptr;
  }

  static boost::asio::awaitable<void> pipe(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        auto n = co_await from->async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable);
        co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n), boost::asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Socket> client) {
    namespace http = boost::beast::http;
    try {
      boost::beast::flat_buffer from_client;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(512u << 20);
        co_await http::async_read(*client, from_client, parser, boost::asio::use_awaitable);
        auto req = parser.release();
        const auto* route = route_of(std::string_view(req.target().data(), req.target().size()));
        if (!route) co_return;
        req.target(route->put_before + std::string(req.target()));
        auto server = std::make_shared<Socket>(io_);
        co_await server->async_connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), route->port),
            boost::asio::use_awaitable);
        if (boost::beast::websocket::is_upgrade(req)) {
          co_await http::async_write(*server, req, boost::asio::use_awaitable);
          if (from_client.size() > 0) co_await boost::asio::async_write(*server, from_client.data(), boost::asio::use_awaitable);
          boost::asio::co_spawn(io_, pipe(client, server), boost::asio::detached);
          boost::asio::co_spawn(io_, pipe(server, client), boost::asio::detached);
          co_return;
        }
        const bool keep = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        req.keep_alive(false);
        co_await http::async_write(*server, req, boost::asio::use_awaitable);
        boost::beast::flat_buffer from_server;
        http::response_parser<http::string_body> answer;
        answer.body_limit(512u << 20);
        answer.skip(head);
        co_await http::async_read(*server, from_server, answer, boost::asio::use_awaitable);
        auto res = answer.release();
        res.keep_alive(keep);
        co_await http::async_write(*client, res, boost::asio::use_awaitable);
        if (!keep) break;
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    client->shutdown(Socket::shutdown_both, ignored);
  }

  std::vector<Route> routes_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tessarin::test
