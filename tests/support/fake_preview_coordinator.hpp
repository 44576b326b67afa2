// A stand-in for the product's preview coordinator on 127.0.0.1: WebSocket
// upgrades on "/preview/<org>/ws?device=<id>" with "authorization: Bearer
// <token>" (401 otherwise, 404 for another path); "ping" answered "pong";
// a device's catalog relayed to the others with its "device"; a signal
// relayed to its "to" with "from"; "gone" sent to the others when a device
// leaves. The control side records what each device sent, goes silent,
// sends any text or binary message, or closes a device's socket.
//
// Header-only, shared by the test programs of every module. The service
// runs on a thread of its own from construction to destruction; every
// accessor is safe from any thread.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace tessarin::test {

class FakePreviewCoordinator {
public:
  explicit FakePreviewCoordinator(std::string org = "org-1", std::string token = "tok-preview")
      : org_(std::move(org)), token_(std::move(token)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    // Child processes a test forks must not inherit the listener.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePreviewCoordinator() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& [id, c] : devices_) c->ws.next_layer().close(ignored);
    });
    io_.stop();
    thread_.join();
  }
  FakePreviewCoordinator(const FakePreviewCoordinator&) = delete;
  FakePreviewCoordinator& operator=(const FakePreviewCoordinator&) = delete;

  // The edge's base URL whose coordinator this is.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& org() const { return org_; }
  const std::string& token() const { return token_; }

  // Upgrade requests seen: target and authorization.
  std::vector<std::pair<std::string, std::string>> upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
  }
  // Texts a device sent, in order.
  std::vector<std::string> received(const std::string& device) const {
    std::lock_guard lock(mutex_);
    auto it = received_.find(device);
    return it == received_.end() ? std::vector<std::string>{} : it->second;
  }
  bool connected(const std::string& device) const {
    std::lock_guard lock(mutex_);
    return connected_.contains(device);
  }
  // Stops answering and relaying anything (the lease then runs out).
  void go_silent(bool silent = true) { silent_ = silent; }
  void send(const std::string& device, std::string text, bool binary = false) {
    boost::asio::post(io_, [this, device, text = std::move(text), binary]() mutable {
      if (auto it = devices_.find(device); it != devices_.end()) queue(it->second, std::move(text), binary);
    });
  }
  // Tells every connected device that `device` left.
  void announce_gone(const std::string& device) {
    boost::asio::post(io_, [this, device] { broadcast_gone(device); });
  }
  void close(const std::string& device) {
    boost::asio::post(io_, [this, device] {
      if (auto it = devices_.find(device); it != devices_.end()) {
        boost::system::error_code ignored;
        it->second->ws.next_layer().close(ignored);
      }
    });
  }

private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<tcp::socket>;
  static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  struct Connection {
    explicit Connection(tcp::socket s) : ws(std::move(s)) {}
    Ws ws;
    std::string device;
    std::deque<std::pair<std::string, bool>> outbox;
    bool writing = false;
  };

  void queue(const std::shared_ptr<Connection>& c, std::string text, bool binary) {
    c->outbox.emplace_back(std::move(text), binary);
    if (!c->writing) write_next(c);
  }
  void write_next(const std::shared_ptr<Connection>& c) {
    if (c->outbox.empty()) {
      c->writing = false;
      return;
    }
    c->writing = true;
    c->ws.binary(c->outbox.front().second);
    c->ws.async_write(boost::asio::buffer(c->outbox.front().first), [this, c](boost::system::error_code ec, std::size_t) {
      c->outbox.pop_front();
      if (ec) {
        c->outbox.clear();
        c->writing = false;
        return;
      }
      write_next(c);
    });
  }
  void broadcast_gone(const std::string& device) {
    boost::json::object gone{{"type", "gone"}, {"device", device}};
    const std::string text = boost::json::serialize(gone);
    for (auto& [id, other] : devices_)
      if (id != device) queue(other, text, false);
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      auto [ec] = co_await acceptor_.async_accept(socket, use_tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, got] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (rec) co_return;
    const std::string target(request.target());
    const std::string auth(request[http::field::authorization]);
    {
      std::lock_guard lock(mutex_);
      upgrades_.emplace_back(target, auth);
    }
    const std::string path = "/preview/" + org_ + "/ws?device=";
    auto refuse = [&](http::status status) -> boost::asio::awaitable<void> {
      http::response<http::string_body> response(status, 11);
      response.body() = "refused";
      response.prepare_payload();
      auto [wec, n] = co_await http::async_write(socket, response, use_tuple);
      (void)wec;
      (void)n;
    };
    if (!target.starts_with(path) || target.size() == path.size()) {
      co_await refuse(http::status::not_found);
      co_return;
    }
    if (auth != "Bearer " + token_) {
      co_await refuse(http::status::unauthorized);
      co_return;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    c->device = target.substr(path.size());
    auto [aec] = co_await c->ws.async_accept(request, use_tuple);
    if (aec) co_return;
    if (auto old = devices_.find(c->device); old != devices_.end()) {
      boost::system::error_code ignored;
      old->second->ws.next_layer().close(ignored);
    }
    devices_[c->device] = c;
    {
      std::lock_guard lock(mutex_);
      connected_.insert(c->device);
    }
    for (;;) {
      boost::beast::flat_buffer message;
      auto [ec, n] = co_await c->ws.async_read(message, use_tuple);
      if (ec) break;
      std::string text = boost::beast::buffers_to_string(message.data());
      {
        std::lock_guard lock(mutex_);
        received_[c->device].push_back(text);
      }
      if (silent_) continue;
      if (text == "ping") {
        queue(c, "pong", false);
        continue;
      }
      boost::system::error_code pec;
      auto value = boost::json::parse(text, pec);
      if (pec || !value.is_object()) continue;
      auto& object = value.as_object();
      const auto* type = object.if_contains("type");
      if (!type || !type->is_string()) continue;
      if (type->as_string() == "catalog") {
        object["device"] = c->device;
        const std::string relayed = boost::json::serialize(object);
        for (auto& [id, other] : devices_)
          if (id != c->device) queue(other, relayed, false);
      } else if (type->as_string() == "signal" && object.contains("to") && object["to"].is_string()) {
        const std::string to(object["to"].as_string());
        boost::json::object relayed{{"type", "signal"}, {"from", c->device}, {"signal", object["signal"]}};
        if (auto it = devices_.find(to); it != devices_.end()) queue(it->second, boost::json::serialize(relayed), false);
      }
    }
    if (auto it = devices_.find(c->device); it != devices_.end() && it->second == c) {
      devices_.erase(it);
      {
        std::lock_guard lock(mutex_);
        connected_.erase(c->device);
      }
      if (!silent_) broadcast_gone(c->device);
    }
  }

  const std::string org_;
  const std::string token_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  std::map<std::string, std::shared_ptr<Connection>> devices_;  // on the io thread
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> upgrades_;  // under mutex_
  std::map<std::string, std::vector<std::string>> received_;   // under mutex_
  std::set<std::string> connected_;                            // under mutex_
  std::thread thread_;
};

}  // namespace tessarin::test
