// The stream layer under every dialled WebSocket (and the local server's
// accepted ones, which start with frames): it reads ahead of Beast,
// up to read_ahead_bytes from the socket at a time, and knows where each
// WebSocket frame ends, so that the socket can tell when its next message
// has already arrived whole and take it without waiting
// (Socket::read_ready). A burst of small messages then costs one
// asynchronous read for what one recv() brought instead of one for each
// message: an asynchronous read costs more than a microsecond on the
// scheduler, a read from the buffer a tenth of that.
//
// What the layer hands Beast never reaches past the end of the frame Beast
// is reading, so once Beast has a message whole, the buffer starts with the
// next frame's header. The header's lengths (RFC 6455, 5.2) are all the
// layer reads of a frame; Beast checks everything else. During the opening
// handshake (until frames_begin()) it hands over the response's head up to
// its blank line and nothing past it, so that Beast's HTTP parser stops at
// the end of the response and takes no frame byte with it; a body (of a
// refusal) goes one byte at a time.
//
// Writes (a small message's pieces joined into one buffer first), and the
// close handshake's teardown, go straight to the next layer. Used like the WebSocket above it: from one task's strand.
// Internal to this library: it pulls in Beast.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "rpc/ws/joined_writes.hpp"

namespace tessarin::rpc::ws::detail {

inline constexpr std::size_t read_ahead_bytes = 64 * 1024;

template <class Stream>
class ReadAhead {
public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  template <class... Args>
  explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { *alive_ = false; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  // The handshake is done: from here on the bytes are frames.
  void frames_begin() { framed_ = true; }

  // Whether the bytes after the message Beast read last hold a whole final
  // binary frame with no reserved bits, unmasked (a client's), of at most
  // `max_payload` bytes: a message Beast reads from the buffer alone,
  // without waiting and without writing anything. Never while a read of
  // Beast's own is under way (the close handshake's, say), whose frame it
  // would cut into.
  bool holds_binary_message(std::uint64_t max_payload) const {
    if (!framed_ || frame_left_ != 0 || read_in_flight_) return false;
    const auto head = frame_head();
    if (!head) return false;
    return head->fin && !head->reserved && !head->masked && head->opcode == 2 && head->payload <= max_payload &&
           in_.size() - head->header >= head->payload;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { ReadOp<Buffers, std::decay_t<decltype(h)>>(std::move(h), *this, b); },
        handler, buffers);
  }

  // From the buffer only: the socket is read through async_read_some.
  // With nothing that may be handed over, fails with would_block (never
  // reached by a read that holds_binary_message allowed).
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (servable() == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    return hand_over(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A small message's pieces go out as one buffer (joined_writes.hpp).
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    if (auto one = joined_.join(buffers)) return next_.async_write_some(*one, std::forward<Handler>(handler));
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }

private:
  struct FrameHead {
    std::size_t header = 0;  // bytes up to the payload
    std::uint64_t payload = 0;
    std::uint8_t opcode = 0;
    bool fin = false;
    bool reserved = false;
    bool masked = false;
  };

  // The head of the frame the buffer starts with, once its header is here.
  std::optional<FrameHead> frame_head() const {
    const auto* p = static_cast<const std::uint8_t*>(in_.cdata().data());
    const std::size_t size = in_.size();
    if (size < 2) return std::nullopt;
    FrameHead head;
    head.fin = (p[0] & 0x80) != 0;
    head.reserved = (p[0] & 0x70) != 0;
    head.opcode = p[0] & 0x0f;
    head.masked = (p[1] & 0x80) != 0;
    const std::uint8_t len7 = p[1] & 0x7f;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    head.header = 2 + extended + (head.masked ? 4 : 0);
    if (size < head.header) return std::nullopt;
    head.payload = len7;
    if (extended != 0) {
      head.payload = 0;
      for (std::size_t i = 0; i < extended; ++i) head.payload = (head.payload << 8) | p[2 + i];
    }
    return head;
  }

  // How many bytes may be handed over now: 0 until the next frame's header
  // is here.
  std::size_t servable() const {
    if (in_.size() == 0) return 0;
    if (!framed_) return head_servable();
    if (frame_left_ != 0) return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, in_.size()));
    const auto head = frame_head();
    if (!head) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(head->header + head->payload, in_.size()));
  }

  // Before the frames: the bytes up to the end of the response's head (its
  // blank line, which may have begun in bytes handed over before), all of
  // them while it is not here yet; one at a time past it.
  std::size_t head_servable() const {
    if (head_done()) return 1;
    const auto* p = static_cast<const char*>(in_.cdata().data());
    std::size_t matched = blank_line_matched_;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      matched = next_blank_line_match(matched, p[i]);
      if (matched == 4) return i + 1;
    }
    return in_.size();
  }
  bool head_done() const { return blank_line_matched_ == 4; }
  // How much of "\r\n\r\n" the bytes end with, after `c`.
  static std::size_t next_blank_line_match(std::size_t matched, char c) {
    if (c == (matched % 2 == 0 ? '\r' : '\n')) return matched + 1;
    return c == '\r' ? 1 : 0;
  }

  template <class Buffers>
  std::size_t hand_over(const Buffers& buffers) {
    if (framed_ && frame_left_ == 0) {
      const auto head = frame_head();
      frame_left_ = head->header + head->payload;
    }
    const std::size_t n = boost::asio::buffer_copy(buffers, in_.data(), servable());
    if (!framed_ && !head_done()) {
      const auto* p = static_cast<const char*>(in_.cdata().data());
      for (std::size_t i = 0; i < n && !head_done(); ++i)
        blank_line_matched_ = next_blank_line_match(blank_line_matched_, p[i]);
    }
    in_.consume(n);
    if (framed_) frame_left_ -= n;
    return n;
  }

  // The read of the layer: a plain handler that passes its own handler's
  // executor, allocator, cancellation slot and continuation on, without a
  // composed operation's work guard and hooks (Beast's operation above
  // holds the work).
  template <class Buffers, class Handler>
  class ReadOp {
  public:
    using executor_type = boost::asio::associated_executor_t<Handler, typename ReadAhead::executor_type>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

    ReadOp(ReadOp&&) = default;
    template <class H>
    ReadOp(H&& handler, ReadAhead& layer, const Buffers& buffers)
        : handler_(std::forward<H>(handler)),
          layer_(layer),
          io_(layer.get_executor()),
          alive_(layer.alive_),
          buffers_(buffers) {
      layer_.read_in_flight_ = true;
      if (layer_.servable() > 0) {
        // Served from the buffer; the handler must not run inside the call.
        boost::asio::post(io_, boost::beast::bind_front_handler(std::move(*this), boost::system::error_code{}, 0));
        return;
      }
      read_more();
    }

    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_, io_); }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler_);
    }
    friend bool asio_handler_is_continuation(ReadOp* op) {
      using boost::asio::asio_handler_is_continuation;
      return asio_handler_is_continuation(std::addressof(op->handler_));
    }

    void operator()(boost::system::error_code ec, std::size_t n) {
      // The socket was dropped while the read was under way (shut and
      // let go by its owner): nothing of the layer is left to touch.
      if (!*alive_) return std::move(handler_)(boost::asio::error::operation_aborted, std::size_t{0});
      if (reading_) {
        reading_ = false;
        layer_.in_.commit(n);
        if (layer_.servable() == 0) {
          if (ec) return finish(ec, 0);
          return read_more();
        }
      }
      finish(boost::system::error_code{}, layer_.hand_over(buffers_));
    }

  private:
    void finish(boost::system::error_code ec, std::size_t n) {
      layer_.read_in_flight_ = false;
      std::move(handler_)(ec, n);
    }

    void read_more() {
      reading_ = true;
      layer_.next_.async_read_some(layer_.in_.prepare(read_ahead_bytes), std::move(*this));
    }

    Handler handler_;
    ReadAhead& layer_;
    typename ReadAhead::executor_type io_;
    std::shared_ptr<const bool> alive_;
    Buffers buffers_;
    bool reading_ = false;
  };

  Stream next_;
  JoinedWrites<joined_write_bytes> joined_;
  // False once the layer is gone, for the reads still under way then; the
  // layer and its reads keep to one strand.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  boost::beast::flat_buffer in_;
  bool framed_ = false;
  bool read_in_flight_ = false;
  std::uint64_t frame_left_ = 0;  // of the frame being handed over
  // How much of the response head's closing "\r\n\r\n" the bytes handed
  // over end with; 4 once it was handed over.
  std::size_t blank_line_matched_ = 0;
};

// The close handshake's teardown, found by Beast through the layer's type.
template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Stream>& layer, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

// Only a read from the buffer that Beast refused (a read_ready) tears down
// synchronously, on a worker thread: the connection is closed at once
// rather than waited on for the peer's end (Beast's own teardown reads
// until the peer closes).
template <class Stream>
void teardown(boost::beast::role_type, ReadAhead<Stream>& layer, boost::system::error_code& ec) {
  auto& socket = boost::beast::get_lowest_layer(layer);
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket.close(ec);
}

}  // namespace tessarin::rpc::ws::detail
