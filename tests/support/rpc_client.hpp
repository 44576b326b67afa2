// The window's side of the engine's RPC channel, for tests: a WebSocket
// client on 127.0.0.1 with the engine's bearer token that sends calls as the
// window does ({"id","method","params"}) and reads the answers and the items
// of watch streams. Every read has a time limit, so an engine that never
// answers fails the test instead of hanging it.
//
// Header-only and free of any test framework (the benchmarks use it too):
// failures go to `on_failure`, which tests point at their framework. An
// object is used by one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::test {

class RpcClient {
public:
  RpcClient(std::uint16_t port, const std::string& token) : ws_(boost::asio::ip::tcp::socket(io_)) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // As the engine's own sockets: a large frame's tail must not wait for the
    // peer's delayed acknowledgement.
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [token](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::authorization, "Bearer " + token);
        }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
    // Frames go out in few large writes, as a browser's do, not in Beast's
    // default 4 KiB masking steps.
    ws_.write_buffer_bytes(64 * 1024);
  }

  // The largest frame read (Beast's default is 16 MiB; a window reading
  // whole design assets takes more).
  void set_read_message_max(std::size_t bytes) { ws_.read_message_max(bytes); }

  // Makes the socket hold at most about `bytes` that the client has not
  // read, as a window that reads slowly leaves its connection.
  void set_receive_buffer(int bytes) {
    ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(bytes));
  }

  // Told of a read that timed out or a connection that failed.
  std::function<void(const std::string&)> on_failure = [](const std::string& what) {
    std::fprintf(stderr, "rpc client: %s\n", what.c_str());
  };

  void send(std::uint64_t id, std::string_view method, std::string_view params) {
    auto frame = R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
                 std::string(params) + "}";
    ws_.write(boost::asio::buffer(frame));
  }

  // Cancels the call or stream `id`; the engine sends nothing more for it.
  void cancel(std::uint64_t id) {
    auto frame = R"({"id":)" + std::to_string(id) + R"(,"cancel":true})";
    ws_.write(boost::asio::buffer(frame));
  }

  // The next frame; none when nothing came within `limit` (the connection
  // is then unusable) or the frame was not JSON.
  std::optional<json::Value> read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (failed_) return std::nullopt;
    const auto got = await_frame(limit);
    if (got == Got::Quiet) {
      failed_ = true;
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      on_failure("no frame from the engine within " + std::to_string(limit.count()) + " ms");
      return std::nullopt;
    }
    if (got == Got::Failed) {
      failed_ = true;
      on_failure("connection failed: " + error_.message());
      return std::nullopt;
    }
    return frame_value();
  }

  // The next frame when one comes within `limit`; none when the engine said
  // nothing in that time (the connection stays usable: the read goes on at
  // the next call), when the connection failed (failed()) or the frame was
  // not JSON.
  std::optional<json::Value> frame_within(std::chrono::milliseconds limit) {
    if (failed_) return std::nullopt;
    const auto got = await_frame(limit);
    if (got == Got::Quiet) return std::nullopt;
    if (got == Got::Failed) {
      failed_ = true;
      on_failure("connection failed: " + error_.message());
      return std::nullopt;
    }
    return frame_value();
  }

  // Sends a call and reads until its answer, keeping the stream items that
  // arrive meanwhile: the answer's `ok` value as JSON text, or "err: " and
  // the `err` value.
  std::string call(std::uint64_t id, std::string_view method, std::string_view params,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    send(id, method, params);
    for (;;) {
      auto frame = read(limit);
      if (!frame) return "no answer";
      const auto* frame_id = frame->find("id");
      if (!frame_id || frame_id->as_uint() != id || frame->find("item")) {
        keep(std::move(*frame));
        continue;
      }
      if (const auto* ok = frame->find("ok")) return json::write(*ok);
      if (const auto* err = frame->find("err")) return "err: " + json::write(*err);
      return "unexpected frame: " + json::write(*frame);
    }
  }

  // The next item of stream `id` (of any stream when absent), after those
  // already kept; null when none came in time.
  json::Value next_item(std::optional<std::uint64_t> id = std::nullopt,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!id || it->first == *id) {
        auto value = std::move(it->second);
        items_.erase(it);
        return value;
      }
    }
    for (;;) {
      auto frame = read(limit);
      if (!frame) return json::Value(nullptr);
      const auto* frame_id = frame->find("id");
      auto* item = frame->is_object() ? frame->as_object().find("item") : nullptr;
      if (!item || !frame_id) continue;
      // Moved out: a list watch's item may hold thousands of rows.
      if (!id || frame_id->as_uint() == *id) return std::move(*item);
      keep(std::move(*frame));
    }
  }

  // Items of stream `id` until one satisfies `pred` (that one is returned);
  // null when the stream went quiet first.
  template <class Pred>
  json::Value item_where(std::uint64_t id, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (;;) {
      auto item = next_item(id, limit);
      if (item.is_null() || pred(item)) return item;
    }
  }

  // The next item of any stream with its stream id (items kept by earlier
  // calls first), when one comes within `limit`. None when the engine said
  // nothing in that time, and the connection stays usable: the read goes on
  // at the next call. None as well when the connection failed (failed()).
  std::optional<std::pair<std::uint64_t, json::Value>> item_within(std::chrono::milliseconds limit) {
    if (!items_.empty()) {
      auto first = std::move(items_.front());
      items_.pop_front();
      return first;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!failed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto got = await_frame(std::max(left, std::chrono::milliseconds(0)));
      if (got == Got::Quiet) return std::nullopt;
      if (got == Got::Failed) {
        failed_ = true;
        on_failure("connection failed: " + error_.message());
        return std::nullopt;
      }
      auto frame = frame_value();
      if (!frame) continue;
      const auto* frame_id = frame->find("id");
      const auto* item = frame->find("item");
      if (frame_id && item) return std::pair<std::uint64_t, json::Value>(frame_id->as_uint(), *item);
    }
    return std::nullopt;
  }

  // The connection timed out or failed; nothing more is read.
  bool failed() const { return failed_; }

private:
  enum class Got : std::uint8_t { Frame, Quiet, Failed };

  // Runs the one read in progress (started here when none is) for `limit`
  // at most. A read that did not complete stays in progress for the next
  // call, so a quiet spell loses no frame.
  Got await_frame(std::chrono::milliseconds limit) {
    if (!reading_) {
      reading_ = true;
      arrived_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        error_ = ec;
        arrived_ = true;
      });
    }
    io_.restart();
    io_.run_for(limit);
    if (!arrived_) return Got::Quiet;
    reading_ = false;
    return error_ ? Got::Failed : Got::Frame;
  }
  // Parsed where it lies (the buffer is one piece), without a copy; Beast
  // checked the UTF-8 of the text message as it came in.
  std::optional<json::Value> frame_value() {
    const auto data = buffer_.cdata();
    auto value = json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()),
                             ws_.got_text() ? json::Utf8::checked : json::Utf8::unchecked);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  void keep(json::Value frame) {
    const auto* frame_id = frame.find("id");
    const auto* item = frame.find("item");
    if (frame_id && item) items_.emplace_back(frame_id->as_uint(), *item);
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::deque<std::pair<std::uint64_t, json::Value>> items_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code error_;
  bool reading_ = false;
  bool arrived_ = false;
  bool failed_ = false;
};

}  // namespace tessarin::test
