// A fake Responses API on loopback for the real Codex program: each POST to
// ".../responses" takes the next scripted reply and streams it as
// server-sent events; the request bodies are kept for the test to read.
// Runs on a thread of its own; stops when destroyed.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json/text.hpp"
#include "base/json/value.hpp"

namespace tessarin::harness::testing {

// Serves scripted replies to a client under test over plain HTTP, one connection at a time. The
// test queues replies with push, points the client at port, and reads what was sent through
// bodies; the server thread takes the replies in order. The queue and the recorded bodies are
// shared between the two threads under one mutex. The static builders make the events that go into
// a reply.
class FakeResponses {
public:
  using Reply = std::vector<json::Value>;  // the events of one streamed reply

  // Port 0 lets the system pick a free port, so parallel tests do not collide; port() reads back
  // the real one. The acceptor already listens when the constructor returns, so a client may
  // connect before the thread reaches accept.
  FakeResponses() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, not in the initialiser list, because serve uses the mutex and queues,
    // which are declared after the thread member.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResponses() {
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The join comes before the close, so serve no longer uses the acceptor when it is closed.
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // `delay` holds the reply back (a turn that stays in flight a while).
  void push(Reply reply, std::chrono::milliseconds delay = {}) {
    // Push before the request arrives: a request that finds the queue empty gets a 200 with an
    // empty stream at once.
    std::lock_guard lock(mutex_);
    replies_.push_back({std::move(reply), delay});
  }
  // Returns a copy taken under the lock, so the caller can go through it while the server keeps
  // adding.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  // Event builders.
  static json::Value created() { return object({{"type", "response.created"}, {"response", object({{"id", "resp"}})}}); }
  // The total is derived from the two counts, so the defaults report 10 + 5 = 15 tokens.
  static json::Value completed(unsigned in = 10, unsigned out = 5) {
    auto usage = object({{"input_tokens", in}, {"input_tokens_details", nullptr}, {"output_tokens", out},
                         {"output_tokens_details", nullptr}, {"total_tokens", in + out}});
    return object({{"type", "response.completed"}, {"response", object({{"id", "resp"}, {"usage", usage}})}});
  }
  static json::Value item_done(json::Value item) {
    return object({{"type", "response.output_item.done"}, {"item", std::move(item)}});
  }
  static json::Value item_added(json::Value item) {
    return object({{"type", "response.output_item.added"}, {"item", std::move(item)}});
  }
  static json::Value message(std::string id, std::string text) {
    json::Array content{object({{"type", "output_text"}, {"text", std::move(text)}})};
    return object({{"type", "message"}, {"role", "assistant"}, {"id", std::move(id)}, {"content", std::move(content)}});
  }
  static json::Value text_delta(std::string id, std::string delta) {
    return object({{"type", "response.output_text.delta"}, {"item_id", std::move(id)}, {"delta", std::move(delta)}});
  }
  static json::Value reasoning(std::string id, std::string text) {
    json::Array summary{object({{"type", "summary_text"}, {"text", std::move(text)}})};
    return object({{"type", "reasoning"}, {"id", std::move(id)}, {"summary", std::move(summary)}});
  }
  static json::Value reasoning_delta(std::string id, std::string delta) {
    return object({{"type", "response.reasoning_summary_text.delta"}, {"item_id", std::move(id)},
                   {"summary_index", 0}, {"delta", std::move(delta)}});
  }
  static json::Value exec_call(std::string call_id, std::string cmd) {
    // The arguments travel as JSON text inside a string, not as a nested object: cmd ls becomes
    // the string {"cmd":"ls"}.
    auto args = json::write(object({{"cmd", std::move(cmd)}}));
    // Braced lists are evaluated left to right, so the id is built from call_id before call_id is
    // moved from; swapping the two members would break it.
    return object({{"type", "function_call"}, {"id", "fc_" + call_id}, {"call_id", std::move(call_id)},
                   {"name", "exec_command"}, {"arguments", std::move(args)}});
  }
  static json::Value failed(std::string code, std::string message) {
    auto error = object({{"code", std::move(code)}, {"message", std::move(message)}});
    return object({{"type", "response.failed"}, {"response", object({{"id", "resp"}, {"error", std::move(error)}})}});
  }

  static json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object o;
    // Elements of an initializer_list are const, so members are copied here even when the caller
    // moved them in.
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
  }

private:
  void serve() {
    namespace http = boost::beast::http;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // The only way out of the loop: the shutdown in the destructor makes the blocked accept
      // fail.
      if (ec) return;
      // Lives as long as the connection, because a read may already have taken in bytes of the
      // next request.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        http::response<http::string_body> response;
        response.version(11);
        response.keep_alive(request.keep_alive());
        // Only the end of the target is compared, so any base path works, for example
        // /v1/responses; everything else gets a 404.
        if (request.method() == http::verb::post && request.target().ends_with("/responses")) {
          Reply reply;
          std::chrono::milliseconds delay{};
          {
            // The lock is released before the delay, so push and bodies do not wait for a
            // held-back reply, and the test can already see the request body.
            std::lock_guard lock(mutex_);
            bodies_.push_back(request.body());
            if (!replies_.empty()) {
              reply = std::move(replies_.front().first);
              delay = replies_.front().second;
              replies_.pop_front();
            }
          }
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          std::string body;
          for (const auto& event : reply) {
            // An event without a string type is named message, the default name in server-sent
            // events.
            const auto* type = event.find("type");
            body += "event: " + (type != nullptr && type->is_string() ? type->as_string() : std::string("message")) + "\n";
            // The blank line is what ends one event in the stream.
            body += "data: " + json::write(event) + "\n\n";
          }
          response.result(http::status::ok);
          response.set(http::field::content_type, "text/event-stream");
          response.body() = std::move(body);
        } else {
          response.result(http::status::not_found);
        }
        // Sets the content length from the finished body, so it has to come after the body is
        // assigned. The events therefore go out together, not one by one.
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !request.keep_alive()) break;
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Mutable so that the const bodies() can lock it.
  mutable std::mutex mutex_;
  std::deque<std::pair<Reply, std::chrono::milliseconds>> replies_;
  std::vector<std::string> bodies_;
};

}  // namespace tessarin::harness::testing
