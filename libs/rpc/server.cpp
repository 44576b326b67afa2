// Accepting local connections: the listener, the upgrade check with its
// bearer token, and the task of one connection.
#include "rpc/server.hpp"

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log/log.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task_tracker.hpp"
#include "rpc/detail/call_table.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/text.hpp"
#include "rpc/ws/beast_socket.hpp"

namespace tessarin::rpc {

namespace {

constexpr const char* log_target = "tessarin_rpc::server";
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ws::detail::use_tuple;

constexpr std::string_view forbidden_response = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed on local IPC";
constexpr std::string_view unauthorized_response =
    "HTTP/1.1 401 Unauthorized\r\n\r\nmissing or wrong IPC token (see {data_dir}/ipc-token)";

// What the upgrade check decided, and the raw response of a refusal.
struct Verdict {
  bool accepted = false;
  std::string_view refusal;
  std::string failure;  // the handshake error text when refused
};

Verdict check_handshake(const http::request<http::string_body>& req, std::string_view token) {
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    LOG_WARN(log_target, "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)",
             {"origin", utf8_lossy(std::string_view(origin->value().data(), origin->value().size()))});
    return {false, forbidden_response, "HTTP error: 403 Forbidden"};
  }
  auto auth = req.find(http::field::authorization);
  std::optional<std::string_view> presented;
  if (auth != req.end()) presented = std::string_view(auth->value().data(), auth->value().size());
  if (ipc_auth::bearer_matches(presented, token)) return {true, {}, {}};
  LOG_WARN(log_target, "rpc: rejecting IPC handshake without the engine's bearer token",
           {"presented", presented.has_value()});
  return {false, unauthorized_response, "HTTP error: 401 Unauthorized"};
}

// A valid WebSocket opening handshake: GET, HTTP/1.1 or later, the upgrade
// headers, a key and version 13. Anything else gets no response at all.
std::optional<std::string> invalid_upgrade(const http::request<http::string_body>& req) {
  if (!beast::websocket::is_upgrade(req)) return "not a WebSocket upgrade request";
  if (req.find(http::field::sec_websocket_key) == req.end()) return "missing Sec-WebSocket-Key";
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") return "unsupported Sec-WebSocket-Version";
  return std::nullopt;
}

using Reason = std::optional<std::string>;
using TcpSocket = ws::detail::TcpSocket;
using WebSocket = beast::websocket::stream<TcpSocket>;

// One local connection after its handshake. Reading, frame dispatch, the
// calls and the writing all happen on the connection task's strand, and
// the socket is driven by completion handlers rather than by coroutines of
// their own, so that a call can be started from the read handler and run at
// once up to its first wait, and its reply can start the write at once when
// no write is in progress: a trivial call costs no hand-off between tasks.
// Frames queued behind a write in progress go out in queue order; calls
// wait for room while connection_queue_capacity frames are queued.
//
// Strand-only, except when a stopping runtime drops it. The object is shared
// by the task that runs it, the pending socket operations and the calls (as
// their sink), so a completion arriving after the end finds it alive and
// does nothing.
class LocalConnection final : public detail::ReplySink, public std::enable_shared_from_this<LocalConnection> {
public:
  LocalConnection(rt::Strand strand, WebSocket ws, std::shared_ptr<RpcHandler> handler)
      : strand_(strand), ws_(std::move(ws)), handler_(std::move(handler)), calls_(strand, true) {}

  // Serves until the socket closes (nullopt) or a read or write fails (the
  // reason). However it ends, every call stops and nothing more is written.
  rt::Awaitable<Reason> run() {
    struct Finish {
      LocalConnection& connection;
      ~Finish() { connection.finish(std::nullopt); }
    } finish_on_exit{*this};
    start_read();
    co_await done_.notified();
    co_return reason_;
  }

  rt::Awaitable<bool> send(std::string text) override {
    while (!finished_ && queue_.size() >= connection_queue_capacity) co_await room_.notified();
    if (finished_) co_return false;
    queue_.push_back(std::move(text));
    if (!writing_) start_write();
    co_return true;
  }

private:
  void start_read() {
    ws_.async_read(read_buffer_, ws::detail::on_strand(strand_, [self = shared_from_this()](
                                                                     boost::system::error_code ec, std::size_t) {
                     self->on_read(ec);
                   }));
  }

  void on_read(boost::system::error_code ec) {
    if (finished_) return;
    if (ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      return finish(std::nullopt);
    if (ec) return finish("reading the socket failed: " + ec.message());
    if (ws_.got_text()) {
      const auto data = read_buffer_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      detail::dispatch_client_text(text, calls_, handler_, shared_from_this());
    }
    read_buffer_.clear();
    if (!finished_) start_read();
  }

  // Writes queue_.front(): up to fragment_bytes as one frame, longer texts
  // as fragments of fragment_bytes.
  void start_write() {
    writing_ = true;
    written_ = 0;
    ws_.text(true);
    write_next_piece();
  }

  void write_next_piece() {
    const std::string& text = queue_.front();
    auto done = ws::detail::on_strand(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                           std::size_t n) { self->on_written(ec, n); });
    if (text.size() <= ws::fragment_bytes) return ws_.async_write(asio::buffer(text), std::move(done));
    const std::size_t len = std::min(ws::fragment_bytes, text.size() - written_);
    const bool fin = written_ + len == text.size();
    ws_.async_write_some(fin, asio::buffer(text.data() + written_, len), std::move(done));
  }

  void on_written(boost::system::error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec) return finish("sending to the socket failed: " + ec.message());
    const std::string& text = queue_.front();
    if (text.size() > ws::fragment_bytes) {
      written_ += n;
      if (written_ < text.size()) return write_next_piece();
    }
    queue_.pop_front();
    room_.notify_one();
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    start_write();
  }

  void finish(Reason reason) {
    if (finished_) return;
    finished_ = true;
    reason_ = std::move(reason);
    calls_.stop_all();
    // Cuts short the socket operations in progress; their handlers find the
    // connection finished. Not when a stopping runtime drops the task: its
    // socket service may be gone already.
    if (strand_.running_in_this_thread()) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
    }
    done_.notify_one();
  }

  const rt::Strand strand_;
  WebSocket ws_;
  std::shared_ptr<RpcHandler> handler_;
  detail::CallTable calls_;
  beast::flat_buffer read_buffer_;
  std::deque<std::string> queue_;  // the front one is being written while writing_
  bool writing_ = false;
  std::size_t written_ = 0;  // bytes of the front text already sent, when fragmented
  bool finished_ = false;
  Reason reason_;
  rt::Notify done_;
  rt::Notify room_;
};

rt::Awaitable<void> serve_connection(TcpSocket socket, std::shared_ptr<RpcHandler> handler,
                                     std::shared_ptr<const std::string> token) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024);
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, use_tuple);
  (void)rn;
  ws::detail::throw_if_aborted(rec);
  if (rec) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", rec.message()});
    co_return;
  }
  auto req = parser.release();
  if (auto invalid = invalid_upgrade(req)) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", *invalid});
    co_return;
  }
  auto verdict = check_handshake(req, *token);
  if (!verdict.accepted) {
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(verdict.refusal), use_tuple);
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_both, ignored);
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", verdict.failure});
    co_return;
  }

  WebSocket stream(std::move(socket));
  ws::detail::apply_settings(stream);
  auto [aec] = co_await stream.async_accept(req, use_tuple);
  ws::detail::throw_if_aborted(aec);
  if (aec) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", aec.message()});
    co_return;
  }
  const auto strand = rt::strand_of(co_await asio::this_coro::executor);
  auto connection = std::make_shared<LocalConnection>(strand, std::move(stream), handler);
  auto reason = co_await connection->run();
  if (reason) LOG_WARN(log_target, "rpc: lost a viewport connection", {"reason", *reason});
}

}  // namespace

struct RpcListener::Impl {
  rt::Executor executor;
  tcp::acceptor acceptor;
};

RpcListener::RpcListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcListener::RpcListener(RpcListener&&) noexcept = default;
RpcListener& RpcListener::operator=(RpcListener&&) noexcept = default;
RpcListener::~RpcListener() = default;

Result<RpcListener> RpcListener::bind(const rt::Executor& executor, std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(Error("invalid listen address " + std::string(address) + ": " + ec.message(), ec));
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(Error(ec.message(), ec));
  // No SO_REUSEADDR: a second engine must not share the port.
  if (acceptor.bind(endpoint, ec); ec) return fail(Error(ec.message(), ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(Error(ec.message(), ec));
  return RpcListener(std::make_unique<Impl>(Impl{executor, std::move(acceptor)}));
}

Result<RpcListener> RpcListener::adopt_native(const rt::Executor& executor, int fd) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(Error::last_os());
  const auto protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  if (acceptor.assign(protocol, fd, ec); ec) return fail(Error(ec.message(), ec));
  return RpcListener(std::make_unique<Impl>(Impl{executor, std::move(acceptor)}));
}

std::uint16_t RpcListener::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

rt::Awaitable<void> run_rpc_accept_loop(RpcListener listener, std::shared_ptr<const std::string> token,
                                        std::shared_ptr<RpcHandler> handler, const rt::Clock& clock) {
  auto& acceptor = listener.impl().acceptor;
  auto ex = co_await asio::this_coro::executor;
  rt::TaskTracker connections;
  // The connections end with the loop, however it ends.
  struct StopAll {
    rt::TaskTracker& tracker;
    ~StopAll() { tracker.abort_all(); }
  } stop_all{connections};
  const auto io = rt::io_executor_of(ex);
  for (;;) {
    TcpSocket socket(io);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    ws::detail::throw_if_aborted(ec);
    if (ec) {
      LOG_WARN(log_target, "rpc: accept failed", {"error", ec.message()});
      // A persistent failure (out of file descriptors) must not spin.
      co_await rt::sleep(clock, std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (log::enabled(log::Level::debug, log_target)) {
      auto peer = socket.remote_endpoint(ignored);
      LOG_DEBUG(log_target, "rpc: connection accepted", {"peer", peer.address().to_string() + ":" + std::to_string(peer.port())});
    }
    (void)connections.spawn(ex, serve_connection(std::move(socket), handler, token));
  }
}

}  // namespace tessarin::rpc
