// A loopback HTTP/1.1 server for tests, on Boost.Beast: every request goes
// to the test's handler, which says what to answer, or, without one, gets
// the reply set for its target (404 "not found" when none is); the server
// records what it was sent. A reply may stop after part of its body and hold the
// connection open and silent (a stalled body) until the client closes it, or
// close it there (a cut body).
//
// Built with a certificate and key (PEM files), it speaks HTTPS instead.
//
// Header-only, shared by the test programs of every module. The server runs
// on a thread of its own from construction to destruction; the handler runs
// there, and the accessors are safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace tessarin::test {

class FakeHttpServer {
public:
  struct Seen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (boost::algorithm::iequals(n, name)) return v;
      return std::nullopt;
    }
  };
  struct Reply {
    Reply(int status_ = 200, std::vector<std::pair<std::string, std::string>> headers_ = {}, std::string body_ = {},
          bool chunked_ = false, std::optional<std::size_t> stall_after_ = std::nullopt)
        : status(status_),
          headers(std::move(headers_)),
          body(std::move(body_)),
          chunked(chunked_),
          stall_after(stall_after_) {}
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Chunked instead of a Content-Length.
    bool chunked = false;
    // Announces the whole body but sends only its first bytes, then stays
    // silent until the client closes the connection.
    std::optional<std::size_t> stall_after;
    // For a stalled reply: called on the server's thread once the first
    // bytes are out (the server waits for it), then as many bytes again go
    // out before the silence.
    std::function<void()> before_more;
    // Announces the whole body but sends only its first bytes, then closes
    // the connection (a download cut off).
    std::optional<std::size_t> cut_after;
  };
  using Handler = std::function<Reply(const Seen&)>;
  struct Tls {
    std::string certificate_file;  // PEM, the chain the client is to trust
    std::string key_file;
  };

  // Answers from the replies given to set().
  FakeHttpServer() : FakeHttpServer([this](const Seen& seen) { return routed(seen); }) {}
  // HTTPS, answering from the replies given to set().
  explicit FakeHttpServer(const Tls& tls) : FakeHttpServer([this](const Seen& seen) { return routed(seen); }, &tls) {}
  explicit FakeHttpServer(Handler handler, const Tls* tls = nullptr) : handler_(std::move(handler)) {
    if (tls) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->certificate_file);
      tls_->use_private_key_file(tls->key_file, boost::asio::ssl::context::pem);
    }
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHttpServer() {
    io_.stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  // The reply to a target (path and query), for a server built without a handler.
  void set(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_.insert_or_assign(target, std::move(reply));
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Requests whose target begins with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& seen : seen_) n += seen.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Stalled replies whose bytes are all written.
  int stalled() const { return stalled_.load(); }
  // Stalled replies whose connection the client has closed since.
  int closed_by_client() const { return closed_by_client_.load(); }

private:
  using Socket = boost::asio::ip::tcp::socket;

  Reply routed(const Seen& seen) const {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(seen.target);
    return it != routes_.end() ? it->second : Reply{404, {}, "not found"};
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      if (!tls_) {
        boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        continue;
      }
      boost::asio::co_spawn(
          io_,
          [this, socket = std::move(socket)]() mutable -> boost::asio::awaitable<void> {
            boost::asio::ssl::stream<Socket> stream(std::move(socket), *tls_);
            auto [shake_error] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
            if (shake_error) co_return;
            co_await serve(std::move(stream));
          },
          boost::asio::detached);
    }
  }

  template <class Stream>
  boost::asio::awaitable<void> serve(Stream socket) {
    namespace http = boost::beast::http;
    const auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [read_error, n] = co_await http::async_read(socket, buffer, parser, tuple);
      if (read_error) co_return;
      auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()), {}, req.body(), parser.chunked()};
      for (const auto& field : req) seen.headers.emplace_back(field.name_string(), field.value());
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      Reply reply = handler_(seen);
      if (reply.stall_after) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        head += reply.body.substr(0, *reply.stall_after);
        auto [write_error, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(head), tuple);
        if (write_error) co_return;
        if (reply.before_more) {
          reply.before_more();
          auto more = reply.body.substr(*reply.stall_after, *reply.stall_after);
          auto [more_error, m] = co_await boost::asio::async_write(socket, boost::asio::buffer(more), tuple);
          if (more_error) co_return;
        }
        ++stalled_;
        char byte = 0;
        for (;;) {
          auto [ec, got] = co_await socket.async_read_some(boost::asio::buffer(&byte, 1), tuple);
          if (ec) break;
        }
        ++closed_by_client_;
        co_return;
      }
      if (reply.cut_after) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        head += reply.body.substr(0, *reply.cut_after);
        (void)co_await boost::asio::async_write(socket, boost::asio::buffer(head), tuple);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = std::move(reply.body);
      if (reply.chunked) res.chunked(true);
      else res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [write_error, w] = co_await http::async_write(socket, res, tuple);
      if (write_error || !res.keep_alive()) co_return;
    }
  }

  Handler handler_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;  // under mutex_
  std::vector<Seen> seen_;               // under mutex_
  std::atomic<int> stalled_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread thread_;
};

}  // namespace tessarin::test
