// The Beast implementation of ws::Socket, for the files of this library that
// set sockets up (the server's accept and the client dial). Not for
// inclusion elsewhere: it pulls in Beast.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/ws/socket.hpp"
#include "rpc/ws/strand_ref.hpp"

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

template <class Stream>
void apply_settings(beast::websocket::stream<Stream>& ws) {
  ws.read_message_max(max_message_bytes);
  ws.write_buffer_bytes(write_buffer_bytes);
  // One frame per write: fragmentation is ours, by size.
  ws.auto_fragment(false);
}

// Room for each piece of a message read: a frame's rest comes in one read
// rather than in the 1536 bytes Beast's whole-message read asks for.
inline constexpr std::size_t read_step = 64 * 1024;

template <class Stream>
class BeastSocket final : public Socket {
public:
  explicit BeastSocket(beast::websocket::stream<Stream> ws) : ws_(std::move(ws)) {}
  ~BeastSocket() override { stop_idle_watch(); }
  BeastSocket(const BeastSocket&) = delete;
  BeastSocket& operator=(const BeastSocket&) = delete;

  rt::Awaitable<Result<std::optional<Message>>> read() override {
    if (idle_ && !idle_->started) {
      const rt::Executor reader = co_await asio::this_coro::executor;
      start_idle_watch(reader);
    }
    buffer_.clear();
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer_.prepare(read_step), use_tuple);
      if (ec) {
        if (timed_out()) co_return fail(timeout_error());
        throw_if_aborted(ec);
        if (ends_stream(ec)) co_return std::optional<Message>();
        co_return fail(Error(ec.message(), ec));
      }
      buffer_.commit(n);
      heard();
      if (ws_.is_message_done()) break;
    }
    auto data = buffer_.cdata();
    co_return std::optional<Message>(
        Message{ws_.got_text(), std::string(static_cast<const char*>(data.data()), data.size())});
  }

  Result<std::optional<Message>> read_ready() override {
    if constexpr (requires { ws_.next_layer().holds_binary_message(0); }) {
      if (!ws_.next_layer().holds_binary_message(ws_.read_message_max())) return std::optional<Message>();
      buffer_.clear();
      boost::system::error_code ec;
      do {
        buffer_.commit(ws_.read_some(buffer_.prepare(read_step), ec));
        if (ec) return fail(Error(ec.message(), ec));
      } while (!ws_.is_message_done());
      heard();
      const auto data = buffer_.cdata();
      return std::optional<Message>(
          Message{ws_.got_text(), std::string(static_cast<const char*>(data.data()), data.size())});
    } else {
      return std::optional<Message>();
    }
  }

  rt::Awaitable<Result<void>> write(std::string_view data, bool text) override {
    ws_.text(text);
    if (data.size() <= fragment_bytes) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
      (void)n;
      if (auto failed = write_failure(ec)) co_return fail(std::move(*failed));
      co_return Result<void>{};
    }
    std::size_t offset = 0;
    while (offset < data.size()) {
      const std::size_t len = std::min(fragment_bytes, data.size() - offset);
      const bool fin = offset + len == data.size();
      auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data.data() + offset, len), use_tuple);
      (void)n;
      if (auto failed = write_failure(ec)) co_return fail(std::move(*failed));
      offset += len;
    }
    co_return Result<void>{};
  }

  rt::Awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(beast::websocket::close_code::none, use_tuple);
    (void)ec;
  }

  void set_idle_timeout(std::chrono::seconds idle) override { watch_idle(idle); }

  // set_idle_timeout() at any resolution, for the tests of the limit.
  void watch_idle(rt::Duration idle) {
    // Beast keeps only the close handshake's limit; the idle limit is the
    // watch's.
    beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    stop_idle_watch();
    idle_ = std::make_shared<IdleWatch>(beast::get_lowest_layer(ws_).get_executor(), idle / idle_ticks, this);
    // Pings and pongs count as heard; Beast answers pings itself.
    ws_.control_callback([watch = std::weak_ptr<IdleWatch>(idle_)](beast::websocket::frame_type, beast::string_view) {
      if (auto w = watch.lock()) w->heard = true;
    });
  }

  void start_read(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) override {
    if (idle_ && !idle_->started) start_idle_watch(strand);
    buffer_.clear();
    read_piece(strand, std::move(events));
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
  // The idle limit of set_idle_timeout, kept without a timer per read:
  // Beast's own limit re-arms its timer at every read, a timerfd_settime
  // for each message, which cost more than the rest of reading a small one.
  // Here a tick every quarter of the limit looks whether anything arrived
  // since the tick before: after two quiet ticks the socket is pinged, after
  // four it is closed and its reads fail with Beast's timeout error. So a
  // socket is pinged after half to three quarters of the limit without a
  // byte, and given up after the whole limit to a quarter more, never
  // sooner. The ticks run on the executor of the first read (the reading
  // task's strand), where the socket marks what it hears; the socket's
  // destructor, on that strand too, ends them.
  static constexpr int idle_ticks = 4;
  static constexpr int ping_after_ticks = 2;

  struct IdleWatch {
    template <class Executor>
    IdleWatch(const Executor& io, rt::Duration t, BeastSocket* s) : timer(io), tick(t), socket(s) {}
    asio::steady_timer timer;
    const rt::Duration tick;
    BeastSocket* socket;  // null once the socket is gone
    bool started = false;
    bool heard = false;
    int quiet_ticks = 0;
    bool ping_in_flight = false;
    bool timed_out = false;
  };

  template <class Executor>
  void start_idle_watch(const Executor& ex) {
    idle_->started = true;
    arm_idle_tick(rt::Executor(ex));
  }

  void arm_idle_tick(const rt::Executor& ex) {
    idle_->timer.expires_after(idle_->tick);
    idle_->timer.async_wait(asio::bind_executor(ex, [watch = std::weak_ptr<IdleWatch>(idle_), ex](
                                                        boost::system::error_code ec) {
      auto w = watch.lock();
      if (ec || !w || !w->socket) return;
      w->socket->on_idle_tick(ex);
    }));
  }

  void on_idle_tick(const rt::Executor& ex) {
    auto& w = *idle_;
    if (std::exchange(w.heard, false)) {
      w.quiet_ticks = 0;
    } else if (++w.quiet_ticks >= idle_ticks) {
      w.timed_out = true;
      shut();
      return;
    } else if (w.quiet_ticks == ping_after_ticks && !w.ping_in_flight) {
      w.ping_in_flight = true;
      ws_.async_ping({}, asio::bind_executor(ex, [watch = std::weak_ptr<IdleWatch>(idle_)](boost::system::error_code) {
                       if (auto alive = watch.lock()) alive->ping_in_flight = false;
                     }));
    }
    arm_idle_tick(ex);
  }

  void stop_idle_watch() {
    if (!idle_) return;
    idle_->socket = nullptr;
    idle_->timer.cancel();
    idle_.reset();
  }

  void heard() {
    if (idle_) idle_->heard = true;
  }
  bool timed_out() const { return idle_ && idle_->timed_out; }
  static Error timeout_error() {
    const boost::system::error_code ec = beast::error::timeout;
    return Error(ec.message(), ec);
  }
  // A write's failure: the idle limit's timeout, else the transport's
  // error. Read from the idle watch given: a callback-style write holds its
  // own, as the socket may be gone by then.
  static Error write_error(const std::shared_ptr<IdleWatch>& idle, const boost::system::error_code& ec) {
    if (idle && idle->timed_out) return timeout_error();
    return Error(ec.message(), ec);
  }
  static bool ends_stream(const boost::system::error_code& ec) {
    return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // A write that failed: the idle limit's timeout, else the transport's
  // error; a write cut short unwinds the task.
  std::optional<Error> write_failure(const boost::system::error_code& ec) const {
    if (!ec) return std::nullopt;
    if (!timed_out()) throw_if_aborted(ec);
    return write_error(idle_, ec);
  }

  // The completion of one piece of a message read: on `strand`, marked as
  // a continuation like on_strand's handlers, holding the one copy of the
  // strand that the next piece's read is started with.
  struct PieceRead {
    using executor_type = StrandRef;
    BeastSocket* socket;
    StrandBox strand;
    std::shared_ptr<IdleWatch> idle;
    std::shared_ptr<SocketEvents> events;
    executor_type get_executor() const noexcept { return StrandRef(*strand); }
    friend bool asio_handler_is_continuation(PieceRead*) { return true; }
    void operator()(boost::system::error_code ec, std::size_t n) {
      // A failed read may complete after the socket is gone (the owner
      // shut and dropped it): nothing of the socket is touched then.
      if (ec) {
        if (idle && idle->timed_out) return events->on_read(fail(timeout_error()));
        if (ends_stream(ec)) return events->on_read(std::optional<MessageView>());
        return events->on_read(fail(Error(ec.message(), ec)));
      }
      socket->piece_read(std::move(*this), n);
    }
  };

  // Reads the next piece of the message into buffer_, then the next one
  // until the message is done.
  void read_piece(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) {
    read_piece(PieceRead{this, box_of(strand), idle_, std::move(events)});
  }
  void read_piece(PieceRead&& done) { ws_.async_read_some(buffer_.prepare(read_step), std::move(done)); }

  void piece_read(PieceRead&& done, std::size_t n) {
    buffer_.commit(n);
    heard();
    if (!ws_.is_message_done()) return read_piece(std::move(done));
    const auto data = buffer_.cdata();
    done.events->on_read(std::optional<MessageView>(
        MessageView{ws_.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size())}));
  }

  // Writes the next piece of writing_: all of it as one frame when it fits
  // in fragment_bytes, else the next fragment.
  void write_piece(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) {
    if (writing_.size() <= fragment_bytes) {
      ws_.async_write(asio::buffer(writing_.data(), writing_.size()),
                      on_strand(box_of(strand), [idle = idle_, events = std::move(events)](boost::system::error_code ec,
                                                                                   std::size_t) {
                        if (ec) return events->on_written(fail(write_error(idle, ec)));
                        events->on_written(Result<void>{});
                      }));
      return;
    }
    const std::size_t len = std::min(fragment_bytes, writing_.size() - written_);
    const bool fin = written_ + len == writing_.size();
    ws_.async_write_some(fin, asio::buffer(writing_.data() + written_, len),
                         on_strand(box_of(strand), [this, strand, len, idle = idle_, events = std::move(events)](
                                               boost::system::error_code ec, std::size_t) mutable {
                           if (ec) return events->on_written(fail(write_error(idle, ec)));
                           written_ += len;
                           if (written_ < writing_.size()) return write_piece(strand, std::move(events));
                           events->on_written(Result<void>{});
                         }));
  }

  // The strand of start_read and start_write (one for a socket), boxed
  // once for their handlers.
  const StrandBox& box_of(const rt::Strand& strand) { return detail::box_of(strand_box_, strand); }

  beast::websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  StrandBox strand_box_;
  std::string_view writing_;  // the message of start_write
  std::size_t written_ = 0;   // bytes of it already sent, when fragmented
  std::shared_ptr<IdleWatch> idle_;  // with set_idle_timeout
};

}  // namespace tessarin::rpc::ws::detail
