#include "remote/link_socket.hpp"

#include <cstdlib>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/runtime/strand.hpp"
#include "remote/frame.hpp"
#include "rpc/ws/joined_writes.hpp"
#include "rpc/ws/strand_ref.hpp"

namespace tessarin::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using rpc::ws::detail::box_of;
using rpc::ws::detail::on_strand;
using rpc::ws::detail::StrandBox;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bound to the io_context's own executor rather than the type-erased one,
// which each socket operation would otherwise copy and query several times;
// the closing handshake's bound is the WebSocket's own timer.
using Socket = asio::basic_stream_socket<tcp, rt::IoExecutor>;

// The socket under the WebSocket. Beast reads into a circular buffer whose
// free room comes in two pieces, and a read into two pieces is a recvmsg(),
// dearer in the kernel than the recv() of one on every message the link
// gets: only the first piece is read (never empty while there is room),
// and the read returns what fitted there, as any read_some may.
class OneBufferReads {
public:
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;

  explicit OneBufferReads(Socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Socket& next_layer() noexcept { return next_; }
  const Socket& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(first_room(buffers), std::forward<Handler>(handler));
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(first_room(buffers), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(first_room(buffers));
  }
  // A small message's pieces go out as one buffer, as the local sockets'.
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
  template <class Buffers>
  static asio::mutable_buffer first_room(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  Socket next_;
  rpc::ws::detail::JoinedWrites<rpc::ws::detail::joined_write_bytes> joined_;
};

// A message read into a string, as asio::dynamic_buffer(std::string) reads
// it, without that buffer's zero fill of the room each piece is read into
// (its prepare() resizes the string, and the socket then writes over the
// zeros): the string grows uninitialised, and only what was read stays.
class StringReads {
public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  StringReads(std::string& text, std::size_t max_size) : text_(text), size_(text.size()), max_(max_size) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_; }
  std::size_t capacity() const noexcept { return std::min(text_.capacity(), max_); }
  const_buffers_type data() const noexcept { return {text_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (size_ > max_ || n > max_ - size_) throw std::length_error("StringReads too long");
    // GCC 12 may hand the operation more room than asked for: the size
    // asked for is the one kept.
    text_.resize_and_overwrite(size_ + n, [want = size_ + n](char*, std::size_t) { return want; });
    return {text_.data() + size_, n};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, text_.size() - size_);
    text_.resize(size_);
  }
  void consume(std::size_t n) {
    const std::size_t gone = std::min(n, size_);
    text_.erase(0, gone);
    size_ -= gone;
  }

private:
  std::string& text_;
  std::size_t size_;
  std::size_t max_;
};

// The closing handshake's teardown is the socket's.
template <class Handler>
void async_teardown(beast::role_type role, OneBufferReads& layer, Handler&& handler) {
  websocket::async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

using Stream = websocket::stream<OneBufferReads>;

Socket own_executor(tcp::socket socket) {
  Socket own(rt::io_executor_of(socket.get_executor()));
  boost::system::error_code ignored;
  auto protocol = socket.local_endpoint(ignored).protocol();
  own.assign(protocol, socket.release(), ignored);
  return own;
}

template <class Role>
void apply_settings(Stream& ws, Role role) {
  ws.read_message_max(max_link_message);
  ws.write_buffer_bytes(128 * 1024);
  ws.auto_fragment(false);
  auto timeout = websocket::stream_base::timeout::suggested(role);
  // Bounds the closing handshake only; silence and echoes are the link's
  // own, on its clock.
  timeout.handshake_timeout = std::chrono::seconds(5);
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

bool is_closed_error(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

// What a failed read of a message means to the link.
RemoteError read_error(const boost::system::error_code& ec) {
  return is_closed_error(ec) ? RemoteError::of(RemoteErrorKind::Closed) : RemoteError::websocket(ec.message());
}

}  // namespace

struct LinkSocket::Impl {
  explicit Impl(tcp::socket socket) : ws(own_executor(std::move(socket))) {}
  Stream ws;
  tcp::endpoint peer;
  // The buffer of a completion-handler read in flight (Beast keeps a
  // reference to it).
  std::optional<StringReads> reading;
  // The strand of start_read and start_write, boxed once for their handlers.
  StrandBox strand_box;
};

LinkSocket::LinkSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinkSocket::~LinkSocket() = default;

rt::Awaitable<RemoteResult<std::unique_ptr<LinkSocket>>> LinkSocket::accept(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto peer = socket.remote_endpoint(ignored);
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->peer = peer;
  apply_settings(impl->ws, beast::role_type::server);
  auto [ec] = co_await impl->ws.async_accept(use_tuple);
  if (ec) co_return remote_fail(RemoteError::websocket(ec.message()));
  co_return std::unique_ptr<LinkSocket>(new LinkSocket(std::move(impl)));
}

rt::Awaitable<RemoteResult<std::unique_ptr<LinkSocket>>> LinkSocket::dial(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return remote_fail(RemoteError::websocket("no port in " + address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::socket socket(ex);
  tcp::endpoint endpoint;
  boost::system::error_code literal;
  auto ip = asio::ip::make_address(host, literal);
  auto port_number = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
  if (!literal && port_number != 0) {
    // An address as the link gives it needs no resolver thread.
    endpoint = tcp::endpoint(ip, port_number);
    auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
    if (cec) co_return remote_fail(RemoteError::websocket(cec.message()));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rec) co_return remote_fail(RemoteError::websocket(rec.message()));
    auto [cec, reached] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return remote_fail(RemoteError::websocket(cec.message()));
    endpoint = reached;
  }
  socket.set_option(tcp::no_delay(true));
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->peer = endpoint;
  apply_settings(impl->ws, beast::role_type::client);
  impl->ws.binary(true);
  auto [hec] = co_await impl->ws.async_handshake(address, "/link", use_tuple);
  if (hec) co_return remote_fail(RemoteError::websocket(hec.message()));
  co_return std::unique_ptr<LinkSocket>(new LinkSocket(std::move(impl)));
}

rt::Awaitable<RemoteResult<LinkMessage>> LinkSocket::recv_message() {
  // Read straight into the message's own string.
  LinkMessage message;
  StringReads buffer(message.data, max_link_message);
  auto [ec, n] = co_await impl_->ws.async_read(buffer, use_tuple);
  if (ec) co_return remote_fail(read_error(ec));
  message.text = impl_->ws.got_text();
  co_return message;
}

rt::Awaitable<RemoteResult<bool>> LinkSocket::recv_message_into(std::string& data) {
  data.clear();
  StringReads buffer(data, max_link_message);
  auto [ec, n] = co_await impl_->ws.async_read(buffer, use_tuple);
  if (ec) co_return remote_fail(read_error(ec));
  co_return impl_->ws.got_text();
}

rt::Awaitable<RemoteResult<void>> LinkSocket::send_message(bool text, std::string_view data) {
  impl_->ws.text(text);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return remote_fail(RemoteError::websocket(ec.message()));
  co_return RemoteResult<void>();
}

rt::Awaitable<void> LinkSocket::close() {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(), use_tuple);
  (void)ec;
}

void LinkSocket::start_read(const rt::Strand& strand, std::string& into, std::shared_ptr<Events> events,
                            asio::cancellation_slot stop) {
  into.clear();
  impl_->reading.emplace(into, max_link_message);
  impl_->ws.async_read(*impl_->reading,
                       on_strand(box_of(impl_->strand_box, strand), stop, [impl = impl_.get(), events = std::move(events)](
                                                   boost::system::error_code ec, std::size_t) {
                         if (!ec) return events->on_read(impl->ws.got_text());
                         events->on_read(remote_fail(read_error(ec)));
                       }));
}

void LinkSocket::start_write(const rt::Strand& strand, std::string_view data, std::shared_ptr<Events> events,
                             asio::cancellation_slot stop) {
  impl_->ws.text(false);
  impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                        on_strand(box_of(impl_->strand_box, strand), stop, [events = std::move(events)](boost::system::error_code ec, std::size_t) {
                          if (ec) return events->on_written(remote_fail(RemoteError::websocket(ec.message())));
                          events->on_written(RemoteResult<void>());
                        }));
}

void LinkSocket::shut() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).cancel(ignored);
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

std::string LinkSocket::peer_address() const {
  return impl_->peer.address().to_string();
}

boost::asio::ip::address LinkSocket::peer_ip() const { return impl_->peer.address(); }

}  // namespace tessarin::remote
