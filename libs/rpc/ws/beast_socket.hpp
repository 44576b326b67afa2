// The Beast implementation of ws::Socket, for the files of this library that
// set sockets up (the server's accept and the client dial). Not for
// inclusion elsewhere: it pulls in Beast.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/ws/socket.hpp"

namespace tessarin::rpc::ws::detail {

namespace beast = boost::beast;
namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The TCP socket under every WebSocket of this library: bound to the
// io_context's own executor type rather than the type-erased one, which each
// socket operation would otherwise copy and query several times.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, rt::IoExecutor>;

// A cut-short operation unwinds the task like every other aborted wait of
// the runtime, instead of passing for an I/O failure.
inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A socket operation's completion handler, run on `strand` and marked as
// the continuation of the work that started the operation: an operation
// that completes at once (a write that fit in the socket's buffer, a read of
// data already there) then queues its handler on the starting thread
// instead of waking another worker for it, which would only contend for the
// strand that thread still runs.
template <class Fn>
struct OnStrand {
  using executor_type = rt::Strand;
  rt::Strand strand;
  Fn fn;
  executor_type get_executor() const noexcept { return strand; }
  template <class... Args>
  void operator()(Args&&... args) {
    fn(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(OnStrand*) { return true; }
};

template <class Fn>
OnStrand<std::decay_t<Fn>> on_strand(const rt::Strand& strand, Fn&& fn) {
  return {strand, std::forward<Fn>(fn)};
}

template <class Stream>
void apply_settings(beast::websocket::stream<Stream>& ws) {
  ws.read_message_max(max_message_bytes);
  ws.write_buffer_bytes(write_buffer_bytes);
  // One frame per write: fragmentation is ours, by size.
  ws.auto_fragment(false);
}

template <class Stream>
class BeastSocket final : public Socket {
public:
  explicit BeastSocket(beast::websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  rt::Awaitable<Result<std::optional<Message>>> read() override {
    for (;;) {
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
      (void)n;
      throw_if_aborted(ec);
      if (ec == beast::websocket::error::closed || ec == asio::error::eof ||
          ec == asio::error::connection_reset)
        co_return std::optional<Message>();
      if (ec) co_return fail(Error(ec.message(), ec));
      auto data = buffer_.cdata();
      co_return std::optional<Message>(
          Message{ws_.got_text(), std::string(static_cast<const char*>(data.data()), data.size())});
    }
  }

  rt::Awaitable<Result<void>> write(std::string_view data, bool text) override {
    ws_.text(text);
    if (data.size() <= fragment_bytes) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
      (void)n;
      throw_if_aborted(ec);
      if (ec) co_return fail(Error(ec.message(), ec));
      co_return Result<void>{};
    }
    std::size_t offset = 0;
    while (offset < data.size()) {
      const std::size_t len = std::min(fragment_bytes, data.size() - offset);
      const bool fin = offset + len == data.size();
      auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data.data() + offset, len), use_tuple);
      (void)n;
      throw_if_aborted(ec);
      if (ec) co_return fail(Error(ec.message(), ec));
      offset += len;
    }
    co_return Result<void>{};
  }

  rt::Awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(beast::websocket::close_code::none, use_tuple);
    (void)ec;
  }

  void set_idle_timeout(std::chrono::seconds idle) override {
    beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = idle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
  }

  void start_read(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) override {
    buffer_.clear();
    ws_.async_read(buffer_, on_strand(strand, [this, events = std::move(events)](boost::system::error_code ec,
                                                                                 std::size_t) {
                     if (ec == beast::websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::error::connection_reset)
                       return events->on_read(std::optional<MessageView>());
                     if (ec) return events->on_read(fail(Error(ec.message(), ec)));
                     const auto data = buffer_.cdata();
                     events->on_read(std::optional<MessageView>(MessageView{
                         ws_.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size())}));
                   }));
  }

  void start_write(const rt::Strand& strand, std::string_view data, bool text,
                   std::shared_ptr<SocketEvents> events) override {
    ws_.text(text);
    writing_ = data;
    written_ = 0;
    write_piece(strand, std::move(events));
  }

  void shut() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  beast::websocket::stream<Stream>& stream() { return ws_; }

private:
  // Writes the next piece of writing_: all of it as one frame when it fits
  // in fragment_bytes, else the next fragment.
  void write_piece(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) {
    if (writing_.size() <= fragment_bytes) {
      ws_.async_write(asio::buffer(writing_.data(), writing_.size()),
                      on_strand(strand, [events = std::move(events)](boost::system::error_code ec, std::size_t) {
                        if (ec) return events->on_written(fail(Error(ec.message(), ec)));
                        events->on_written(Result<void>{});
                      }));
      return;
    }
    const std::size_t len = std::min(fragment_bytes, writing_.size() - written_);
    const bool fin = written_ + len == writing_.size();
    ws_.async_write_some(fin, asio::buffer(writing_.data() + written_, len),
                         on_strand(strand, [this, strand, len, events = std::move(events)](
                                               boost::system::error_code ec, std::size_t) mutable {
                           if (ec) return events->on_written(fail(Error(ec.message(), ec)));
                           written_ += len;
                           if (written_ < writing_.size()) return write_piece(strand, std::move(events));
                           events->on_written(Result<void>{});
                         }));
  }

  beast::websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::string_view writing_;  // the message of start_write
  std::size_t written_ = 0;   // bytes of it already sent, when fragmented
};

}  // namespace tessarin::rpc::ws::detail
