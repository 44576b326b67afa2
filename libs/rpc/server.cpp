// Accepting local connections: the listener, the upgrade check with its
// bearer token and its deadline, the bound on connections still waiting for
// it, and the task of one connection.
#include "rpc/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/fs/descriptors.hpp"
#include "base/log/log.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/task_tracker.hpp"
#include "rpc/detail/handshakes.hpp"
#include "rpc/detail/local_connection.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/text.hpp"
#include "rpc/ws/beast_socket.hpp"

namespace tessarin::rpc {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::server";
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ws::detail::use_tuple;

constexpr std::string_view forbidden_response = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed on local IPC";
constexpr std::string_view unauthorized_response =
    "HTTP/1.1 401 Unauthorized\r\n\r\nmissing or wrong IPC token (see {data_dir}/ipc-token)";

// What the upgrade check decided: the handler that serves the connection,
// or the raw response of a refusal.
struct Verdict {
  std::shared_ptr<RpcHandler> handler;
  std::string_view refusal;
  std::string failure;  // the handshake error text when refused
};

Verdict check_handshake(const http::request<http::string_body>& req, const Admission& admit) {
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    LOG_WARN(log_target, "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)",
             {"origin", utf8_lossy(std::string_view(origin->value().data(), origin->value().size()))});
    return {nullptr, forbidden_response, "HTTP error: 403 Forbidden"};
  }
  auto auth = req.find(http::field::authorization);
  std::optional<std::string_view> presented;
  if (auth != req.end()) presented = std::string_view(auth->value().data(), auth->value().size());
  if (auto handler = admit(presented)) return {std::move(handler), {}, {}};
  LOG_WARN(log_target, "rpc: rejecting IPC handshake without the engine's bearer token",
           {"presented", presented.has_value()});
  return {nullptr, unauthorized_response, "HTTP error: 401 Unauthorized"};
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

using TcpSocket = ws::detail::TcpSocket;
using detail::LocalWebSocket;

// An accepted upgrade: the WebSocket and the handler its bearer named.
struct Admitted {
  LocalWebSocket stream;
  std::shared_ptr<RpcHandler> handler;
};

// Reads and checks the upgrade request and answers it: the WebSocket when
// accepted, nullopt when the handshake failed (logged) or the connection
// was evicted just now.
rt::Awaitable<std::optional<Admitted>> handshake(TcpSocket& socket, const Admission& admit,
                                                 detail::HandshakeTicket& ticket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024);
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, use_tuple);
  (void)rn;
  ws::detail::throw_if_aborted(rec);
  if (rec) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", rec.message()});
    co_return std::nullopt;
  }
  auto req = parser.release();
  if (auto invalid = invalid_upgrade(req)) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", *invalid});
    co_return std::nullopt;
  }
  auto verdict = check_handshake(req, admit);
  if (!verdict.handler) {
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(verdict.refusal), use_tuple);
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_both, ignored);
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", verdict.failure});
    co_return std::nullopt;
  }
  // Authorised: no longer one of the waiting connections the loop evicts.
  if (!ticket.leave_waiting(detail::HandshakeTicket::admitted)) co_return std::nullopt;

  LocalWebSocket stream(std::move(socket));
  // The upgrade request was read from the socket itself: frames from here.
  stream.next_layer().frames_begin();
  ws::detail::apply_settings(stream);
  auto [aec] = co_await stream.async_accept(req, use_tuple);
  ws::detail::throw_if_aborted(aec);
  if (aec) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", aec.message()});
    co_return std::nullopt;
  }
  co_return std::optional<Admitted>(Admitted{std::move(stream), std::move(verdict.handler)});
}

// An accepted socket and its place among the waiting handshakes. The socket
// is declared last, so that it is closed before the hold tells the loop
// that the descriptor is free.
struct Incoming {
  detail::TicketHold ticket;
  TcpSocket socket;
};

rt::Awaitable<void> serve_connection(Incoming incoming, std::shared_ptr<const Admission> admit, const rt::Clock& clock,
                                     std::shared_ptr<RpcServerCounts> counts) {
  // The socket is closed at the deadline: a cancel that came just as a
  // piece of the request arrived is lost inside the request's read, which
  // would then wait on its client for ever and keep its handshake place.
  auto close = [&socket = incoming.socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto accepted = co_await rt::with_deadline(clock, clock.now() + handshake_deadline,
                                             handshake(incoming.socket, *admit, *incoming.ticket), close);
  if (!accepted) {
    LOG_WARN(log_target, "rpc: websocket handshake failed", {"error", accepted.error().message()});
    co_return;
  }
  if (!*accepted) co_return;
  auto& admitted = **accepted;
  auto reason =
      co_await detail::serve_local_socket(std::move(admitted.stream), std::move(admitted.handler), clock, std::move(counts));
  if (reason) LOG_WARN(log_target, "rpc: lost a viewport connection", {"reason", *reason});
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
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
  // Asio opens it inheritable; no child of the engine may hold the port.
  if (auto marked = fs::set_close_on_exec(acceptor.native_handle()); !marked) return fail(std::move(marked.error()));
  // Without it, the connections of the engine that had the port (a window
  // holding a watch) keep it in TIME-WAIT for a minute after a crash or a
  // stop. On Linux it still lets no two sockets listen on one port; the
  // engine lock keeps a second engine out.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(Error(ec.message(), ec));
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
  if (auto marked = fs::set_close_on_exec(fd); !marked) return fail(std::move(marked.error()));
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
                                        std::shared_ptr<RpcHandler> handler, const rt::Clock& clock,
                                        std::shared_ptr<RpcServerCounts> counts) {
  Admission admit = [token = std::move(token), handler = std::move(handler)](
                        std::optional<std::string_view> authorization) -> std::shared_ptr<RpcHandler> {
    return ipc_auth::bearer_matches(authorization, *token) ? handler : nullptr;
  };
  return run_rpc_accept_loop(std::move(listener), std::move(admit), clock, std::move(counts));
}

rt::Awaitable<void> run_rpc_accept_loop(RpcListener listener, Admission admit_call, const rt::Clock& clock,
                                        std::shared_ptr<RpcServerCounts> counts) {
  auto admit = std::make_shared<const Admission>(std::move(admit_call));
  if (!counts) counts = std::make_shared<RpcServerCounts>();
  auto& acceptor = listener.impl().acceptor;
  auto ex = co_await asio::this_coro::executor;
  rt::TaskTracker connections;
  // The connections end with the loop, however it ends.
  struct StopAll {
    rt::TaskTracker& tracker;
    ~StopAll() { tracker.abort_all(); }
  } stop_all{connections};
  detail::HandshakeQueue waiting(std::shared_ptr<std::atomic<std::size_t>>(counts, &counts->handshakes));
  const auto io = rt::io_executor_of(ex);
  for (;;) {
    TcpSocket socket(io);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    ws::detail::throw_if_aborted(ec);
    if (ec) {
      LOG_WARN(log_target, "rpc: accept failed", {"error", ec.message()});
      // Out of descriptors: the oldest connection still without its upgrade
      // gives its descriptor to the one waiting to be accepted.
      if (out_of_descriptors(ec)) {
        if (auto evicted = waiting.evict_oldest()) {
          LOG_WARN(log_target, "rpc: websocket handshake failed",
                   {"error", "closed to free a descriptor before the upgrade request arrived"});
          co_await evicted->released.notified();
          continue;
        }
      }
      // A persistent failure must not spin.
      co_await rt::sleep(clock, std::chrono::milliseconds(100));
      continue;
    }
    // Accepted inheritable, like every Asio socket.
    (void)fs::set_close_on_exec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The kernel holds at most `unsent_bytes_held` that the peer's window
    // did not take: a write to a client that reads slowly waits instead of
    // filling megabytes of buffer, so a list watch's next item is asked for
    // only once the one before has nearly gone, and the client is not sent
    // the lists superseded meanwhile.
    const int unsent = static_cast<int>(unsent_bytes_held);
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    if (log::enabled(log::Level::debug, log_target)) {
      auto peer = socket.remote_endpoint(ignored);
      LOG_DEBUG(log_target, "rpc: connection accepted", {"peer", peer.address().to_string() + ":" + std::to_string(peer.port())});
    }
    if (waiting.waiting() >= max_waiting_handshakes && waiting.evict_oldest())
      LOG_WARN(log_target, "rpc: websocket handshake failed",
               {"error", "closed: too many connections waiting for their upgrade request"});
    auto ticket = waiting.enter();
    auto task = connections.spawn(
        ex, serve_connection(Incoming{detail::TicketHold(ticket), std::move(socket)}, admit, clock, counts));
    ticket->task = task.abort_handle();
  }
}

}  // namespace tessarin::rpc
