#include "engine/previews/proxy.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/fs/descriptors.hpp"
#include "base/fs/read_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/text/unicode.hpp"
#include "engine/previews/proxy_headers.hpp"
#include "engine/previews/socket_diag.hpp"

namespace tessarin::engine::previews {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

constexpr std::size_t copy_buffer_size = 256 * 1024;

// ---- Byte pumps: tunnels and relays ----

// Copies `from` into `to`, starting with `pending`, until `from` ends; then
// shuts down the writing half of `to`. A failure ends both directions.
template <class From, class To>
rt::Awaitable<void> pump(From& from, To& to, std::string pending) {
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(pending), use_tuple);
    if (ec) {
      boost::system::error_code ignored;
      from.close(ignored);
      co_return;
    }
  }
  std::vector<char> buffer(copy_buffer_size);
  for (;;) {
    auto [rec, got] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (rec == asio::error::operation_aborted) co_return;
    if (rec) break;
    auto [wec, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), got), use_tuple);
    if (wec || put == 0) {
      boost::system::error_code ignored;
      from.close(ignored);
      co_return;
    }
  }
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

std::string take_pending(beast::flat_buffer& buffer) {
  std::string out(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  return out;
}

Socket& socket_of(Socket& socket) { return socket; }
PipeSocket& socket_of(PreviewStream& stream) { return stream.socket(); }

// Both directions until both ended or the stop token fires; then both
// sockets close and the permit goes back. `b` is a preview stream, or the
// proxy's own listener for a CONNECT tunnel.
template <class B>
rt::Awaitable<void> join_streams(Socket a, std::string a_pending, B b, std::string b_pending, rt::Permit permit,
                                 rt::CancellationToken stop) {
  auto& b_end = socket_of(b);
  auto both = [&]() -> rt::Awaitable<void> {
    co_await (pump(a, b_end, std::move(a_pending)) && pump(b_end, a, std::move(b_pending)));
  };
  (void)co_await rt::with_cancel(stop, both());
  boost::system::error_code ignored;
  a.close(ignored);
  b_end.close(ignored);
  (void)permit;
}

// ---- The proxy ----

struct Shared {
  explicit Shared(ProxyContext c) : context(std::move(c)) {}
  ProxyContext context;
  rt::TaskTracker tunnels;  // relays and tunnels outlive their requests
};

// What a request left of its connection. Retry: a kept dev server
// connection had closed before the request reached it; nothing was
// answered, so the request goes again over a new one.
enum class After { KeepServing, Close, HandedOver, Retry };

// The dev server connection of a client connection's last request, kept
// for its next request to the same service: a page's modules then cost
// one dev server connection per browser connection rather than one
// connection (and process check) each. Only a direct connection whose
// answer ended where its length said is kept.
struct KeptUpstream {
  std::string service_id;
  std::optional<Socket> socket;
};

// Requests that may go again when a kept connection turns out closed: no
// body, and no effect a second sending could double.
bool may_resend(const http::request_parser<http::buffer_body>& parser) {
  const auto method = parser.get().method();
  return parser.is_done() && (method == http::verb::get || method == http::verb::head || method == http::verb::options);
}

rt::Awaitable<bool> write_response(Socket& socket, http::response<http::string_body> res) {
  auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
  throw_if_aborted(ec);
  co_return !ec;
}

// Reads the rest of the message of parser `p` from `from` and writes it,
// header first, to `to`, a buffer at a time.
template <bool isRequest, class From, class To>
rt::Awaitable<Result<void>> relay_message(From& from, beast::flat_buffer& buffer,
                                          http::parser<isRequest, http::buffer_body>& p, To& to) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  // A message without a body (most requests) needs neither the copy
  // buffer nor a larger read buffer.
  std::vector<char> chunk;
  if (!p.is_done()) chunk.resize(copy_buffer_size);
  // A body of known length is copied as bytes: the parser would take it
  // through its buffer 64 KiB at a time, each step a task hop, and the
  // proxy's bulk rate would be the parser's.
  if (!p.is_done() && !p.chunked() && p.content_length_remaining()) {
    auto [hec, hn] = co_await http::async_write_header(to, sr, use_tuple);
    throw_if_aborted(hec);
    if (hec) co_return fail(hec.message());
    auto remaining = *p.content_length_remaining();
    if (const auto held = std::min<std::uint64_t>(remaining, buffer.size()); held > 0) {
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(buffer.data().data(), held), use_tuple);
      throw_if_aborted(ec);
      if (ec) co_return fail(ec.message());
      buffer.consume(held);
      remaining -= held;
    }
    while (remaining > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
      auto [rec, got] = co_await from.async_read_some(asio::buffer(chunk.data(), want), use_tuple);
      throw_if_aborted(rec);
      if (rec) co_return fail(rec == asio::error::eof ? std::string("partial message") : rec.message());
      auto [wec, put] = co_await asio::async_write(to, asio::buffer(chunk.data(), got), use_tuple);
      throw_if_aborted(wec);
      if (wec) co_return fail(wec.message());
      remaining -= got;
    }
    co_return Result<void>{};
  }
  // The parser reads as much as its buffer holds, and a buffer sized by
  // the head alone holds 512 bytes: a chunked body would come a few
  // hundred bytes to a read.
  if (!p.is_done()) buffer.reserve(copy_buffer_size);
  // The head goes out alone only when no body is at hand yet (a stream that
  // sends its first bytes later); else it travels with the first chunk.
  if (!p.is_done() && buffer.size() == 0) {
    auto [ec, n] = co_await http::async_write_header(to, sr, use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return fail(ec.message());
  }
  do {
    if (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(from, buffer, p, use_tuple);
      throw_if_aborted(ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail(ec.message());
      p.get().body().size = chunk.size() - p.get().body().size;
      p.get().body().data = chunk.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [ec, n] = co_await http::async_write(to, sr, use_tuple);
    throw_if_aborted(ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail(ec.message());
  } while (!p.is_done() || !sr.is_done());
  co_return Result<void>{};
}

// After stripping Transfer-Encoding, a body of unknown length is framed
// again in chunks (HTTP/1.1) so the next message can follow on the same
// connection.
template <bool isRequest, class Parser>
void reframe(Parser& p, bool had_body) {
  auto& msg = p.get();
  if (p.content_length()) return;
  if (had_body && msg.version() >= 11) msg.chunked(true);
}

std::uint16_t published_port(const PreviewCatalog& catalog) { return catalog.snapshot().proxy_port; }

rt::Awaitable<After> fail_request(Socket& client, std::string_view message, unsigned version, bool body_pending) {
  auto res = preview_error_response(message, version);
  // A request body that was not read would be taken for the next request.
  if (body_pending) res.keep_alive(false);
  const bool ok = co_await write_response(client, std::move(res));
  co_return ok && !body_pending ? After::KeepServing : After::Close;
}

rt::Awaitable<After> handle_connect(std::shared_ptr<Shared> shared, Socket& client, beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser) {
  auto& req = parser.get();
  const auto version = req.version();
  const std::string target(req.target());
  auto authority = parse_authority(target);
  if (!authority) co_return co_await fail_request(client, "invalid preview CONNECT", version, false);
  const auto port = published_port(*shared->context.catalog);
  if (!authority->port || *authority->port != port ||
      !shared->context.catalog->find_by_hostname(text::ascii_lower(authority->host)))
    co_return co_await fail_request(client, "unknown preview CONNECT target", version, false);
  auto permit = shared->context.tunnels->try_acquire();
  if (!permit) co_return co_await fail_request(client, "no permits available", version, false);
  auto inner = co_await connect_tcp(Endpoint(asio::ip::address_v4::loopback(), port));
  if (!inner) co_return co_await fail_request(client, inner.error().message(), version, false);
  static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(ok), use_tuple);
  throw_if_aborted(ec);
  if (ec) co_return After::Close;
  auto ex = co_await asio::this_coro::executor;
  (void)shared->tunnels.spawn(ex, join_streams(std::move(client), take_pending(buffer), std::move(*inner), std::string(),
                                         std::move(*permit), shared->context.stop));
  co_return After::HandedOver;
}

// The request and its answer over a stream to the service: a socket of
// this device's server or a preview stream of another device's.
template <class Upstream>
rt::Awaitable<After> forward_request(std::shared_ptr<Shared> shared, Socket& client, beast::flat_buffer& buffer,
                                     http::request_parser<http::buffer_body>& parser, Upstream& upstream,
                                     std::optional<rt::Permit> permit, const PreviewService& service, std::string host,
                                     bool client_keep_alive, bool upgrade, bool reused, bool& upstream_reusable) {
  upstream_reusable = false;
  const auto version = parser.get().version();
  // The request, its body streamed as it arrives.
  auto& upstream_end = socket_of(upstream);
  if (auto sent = co_await relay_message<true>(client, buffer, parser, upstream_end); !sent) {
    if (reused) co_return After::Retry;
    co_return co_await fail_request(client, sent.error().message(), version, !parser.is_done());
  }

  beast::flat_buffer upstream_buffer;
  http::response_parser<http::buffer_body> response;
  response.body_limit(boost::none);
  response.header_limit(64 * 1024);
  if (parser.get().method() == http::verb::head) response.skip(true);
  {
    auto [ec, n] = co_await http::async_read_header(upstream_end, upstream_buffer, response, use_tuple);
    throw_if_aborted(ec);
    if (ec && reused && upstream_buffer.size() == 0 && !response.got_some()) co_return After::Retry;
    if (ec) co_return co_await fail_request(client, ec.message(), version, false);
  }
  auto& res = response.get();
  if (res.result() == http::status::switching_protocols) {
    if (!upgrade) co_return co_await fail_request(client, "unsolicited server upgrade", version, false);
    strip_hop_by_hop_headers(res.base(), true);
    http::response<http::empty_body> head{res.result(), res.version()};
    head.base() = res.base();
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(client, sr, use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return After::Close;
    auto ex = co_await asio::this_coro::executor;
    (void)shared->tunnels.spawn(ex, join_streams(std::move(client), take_pending(buffer), std::move(upstream),
                                           take_pending(upstream_buffer), std::move(*permit), shared->context.stop));
    co_return After::HandedOver;
  }
  permit.reset();

  const bool upstream_keeps = res.keep_alive();
  const bool response_has_body = !response.is_done() || res.has_content_length() || res.chunked();
  strip_hop_by_hop_headers(res.base(), false);
  if (auto location = res.find(http::field::location); location != res.end()) {
    const std::string_view value(location->value().data(), location->value().size());
    if (auto rewritten = rewrite_location(value, service.port, "http://" + host))
      res.set(http::field::location, *rewritten);
  }
  res.version(version);
  reframe<false>(response, response_has_body);
  // A body whose end the client cannot see (no length, no chunks) ends
  // with the connection.
  const bool delimited = response.is_done() || res.has_content_length() || res.chunked();
  const bool can_keep = client_keep_alive && delimited;
  res.keep_alive(can_keep);
  if (auto sent = co_await relay_message<false>(upstream_end, upstream_buffer, response, client); !sent)
    co_return After::Close;
  upstream_reusable = upstream_keeps && delimited && upstream_buffer.size() == 0;
  co_return can_keep ? After::KeepServing : After::Close;
}


rt::Awaitable<After> handle_request(std::shared_ptr<Shared> shared, Socket& client, beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser, KeptUpstream& kept) {
  auto& req = parser.get();
  const auto version = req.version();
  const bool client_keep_alive = req.keep_alive();
  const bool body_pending = !parser.is_done();
  if (req.method() == http::verb::connect) co_return co_await handle_connect(shared, client, buffer, parser);

  auto& catalog = *shared->context.catalog;
  const std::string_view target(req.target().data(), req.target().size());
  if (target.empty() || target.front() != '/')
    co_return co_await fail_request(client, "only origin-form HTTP requests are supported", version, body_pending);
  auto host_field = req.find(http::field::host);
  if (host_field == req.end() ||
      !is_visible_ascii(std::string_view(host_field->value().data(), host_field->value().size())))
    co_return co_await fail_request(client, "missing preview hostname", version, body_pending);
  const auto host = text::ascii_lower(std::string_view(host_field->value().data(), host_field->value().size()));
  auto authority = parse_authority(host);
  if (!authority) co_return co_await fail_request(client, authority.error().message(), version, body_pending);
  if (authority->port.value_or(80) != published_port(catalog))
    co_return co_await fail_request(client, "incorrect preview proxy port", version, body_pending);
  auto service = catalog.find_by_hostname(authority->host);
  if (!service)
    co_return co_await fail_request(
        client, "This preview is not running. Start the project's dev server and try again.", version, body_pending);

  const bool upgrade = is_websocket_upgrade(req.base());
  std::optional<rt::Permit> permit;
  if (upgrade) {
    permit = shared->context.tunnels->try_acquire();
    if (!permit) co_return co_await fail_request(client, "no permits available", version, body_pending);
  }

  const bool request_has_body = req.has_content_length() || req.chunked();
  strip_hop_by_hop_headers(req.base(), upgrade);
  req.set(http::field::host, host);
  req.set("x-forwarded-host", host);
  req.set("x-forwarded-proto", "http");
  req.erase(http::field::proxy_authorization);
  reframe<true>(parser, request_has_body);

  // The kept connection serves only the service it was opened for.
  std::optional<Socket> reuse;
  if (kept.socket && kept.service_id == service->id && !upgrade && may_resend(parser)) reuse = std::move(kept.socket);
  kept.socket.reset();
  bool reusable = false;
  if (reuse) {
    // Never an upgrade, so no relay permit.
    After after = co_await forward_request(shared, client, buffer, parser, *reuse, std::nullopt, *service, host,
                                           client_keep_alive, upgrade, true, reusable);
    if (after != After::Retry) {
      if (reusable) kept = {service->id, std::move(reuse)};
      co_return after;
    }
  }

  auto upstream = co_await shared->context.open_stream(*service, upgrade);
  if (!upstream) co_return co_await fail_request(client, upstream.error().message(), version, body_pending);
  if (auto* direct = std::get_if<Socket>(&*upstream)) {
    After after = co_await forward_request(shared, client, buffer, parser, *direct, std::move(permit), *service, host,
                                           client_keep_alive, upgrade, false, reusable);
    if (reusable && after == After::KeepServing) kept = {service->id, std::move(*direct)};
    co_return after;
  }
  After after = co_await forward_request(shared, client, buffer, parser, std::get<PreviewStream>(*upstream),
                                         std::move(permit), *service, host, client_keep_alive, upgrade, false, reusable);
  co_return after;
}

rt::Awaitable<void> serve_connection(std::shared_ptr<Shared> shared, Socket client, rt::Permit permit) {
  (void)permit;
  const auto& clock = shared->context.clock.get();
  beast::flat_buffer buffer;
  KeptUpstream kept;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    // The connection is closed at the deadline: a cancel that came just as
    // a piece of the head arrived would be lost inside the head's read.
    auto close = [&client] {
      boost::system::error_code ignored;
      client.close(ignored);
    };
    auto read_head = [&]() -> rt::Awaitable<Result<void>> {
      auto [ec, n] = co_await http::async_read_header(client, buffer, parser, use_tuple);
      throw_if_aborted(ec);
      if (ec) co_return fail(ec.message());
      co_return Result<void>{};
    };
    auto read = co_await rt::with_deadline(clock, clock.now() + header_read_timeout, read_head(), close);
    if (!read || !client.is_open()) co_return;
    auto after = co_await handle_request(shared, client, buffer, parser, kept);
    if (after != After::KeepServing) {
      if (after == After::Close) {
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_both, ignored);
      }
      co_return;
    }
  }
}

rt::Awaitable<void> accept_preview_connections(std::shared_ptr<Shared> shared, Acceptor& acceptor,
                                               std::shared_ptr<rt::AsyncSemaphore> limit,
                                               rt::TaskTracker& connections) {
  auto ex = co_await asio::this_coro::executor;
  const auto io = rt::io_executor_of(ex);
  for (;;) {
    Socket socket(io);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return;
    auto permit = limit->try_acquire();
    if (!permit) continue;  // closed at once, nothing sent
    boost::system::error_code ignored;
    const auto client_end = socket.remote_endpoint(ignored);
    const auto server_end = socket.local_endpoint(ignored);
    (void)connections.spawn(ex, [shared, socket = std::move(socket), permit = std::move(*permit), client_end,
                           server_end]() mutable -> rt::Awaitable<void> {
      auto check = shared->context.client_check;
      auto ask = [check, client_end, server_end] { return check(client_end, server_end); };
      auto allowed = co_await rt::run_blocking(std::move(ask));
      if (!allowed || !*allowed) co_return;  // another user's: closed without a byte
      boost::system::error_code option_ec;
      socket.set_option(tcp::no_delay(true), option_ec);
      co_await serve_connection(shared, std::move(socket), std::move(permit));
    });
  }
}

struct Bound {
  std::vector<std::unique_ptr<Acceptor>> listeners;
};

Result<Bound> bind_listeners(const rt::Executor& ex, std::uint16_t port) {
  Bound bound;
  const auto io = rt::io_executor_of(ex);
  auto open = [&](const Endpoint& at) -> std::expected<std::unique_ptr<Acceptor>, boost::system::error_code> {
    auto acceptor = std::make_unique<Acceptor>(io);
    boost::system::error_code ec;
    acceptor->open(at.protocol(), ec);
    if (!ec) (void)fs::set_close_on_exec(acceptor->native_handle());
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
  };
  auto v4 = open(Endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4) return fail(v4.error().message());
  boost::system::error_code ec;
  const auto bound_port = (*v4)->local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  bound.listeners.push_back(std::move(*v4));
  auto v6 = open(Endpoint(asio::ip::address_v6::loopback(), bound_port));
  if (!v6) {
    const int code = v6.error().value();
    if (code != EPROTONOSUPPORT && code != EAFNOSUPPORT && code != EADDRNOTAVAIL) return fail(v6.error().message());
  } else {
    bound.listeners.push_back(std::move(*v6));
  }
  return bound;
}

}  // namespace

bool client_is_engine_user(const Endpoint& client, const Endpoint& server) {
  // The kernel's socket diagnostics answer in one lookup; /proc/net/tcp,
  // read whole, is the way where netlink is not allowed.
  if (auto uid = tcp_socket_owner(client, server)) return *uid == geteuid();
  const bool v6 = client.address().is_v6();
  auto text = fs::read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!text) return false;
  auto uid = socket_owner_uid(*text, v6, client, server);
  return uid && *uid == geteuid();
}

rt::Awaitable<void> serve_local_previews(ProxyContext context) {
  auto shared = std::make_shared<Shared>(std::move(context));
  auto& ctx = shared->context;
  auto ex = co_await asio::this_coro::executor;
  struct StopTunnels {
    rt::TaskTracker& tracker;
    ~StopTunnels() { tracker.abort_all(); }
  } stop_tunnels{shared->tunnels};
  for (;;) {
    if (ctx.stop.is_cancelled()) co_return;
    auto bound = bind_listeners(ex, ctx.port);
    if (!bound) {
      const auto port = std::to_string(ctx.port);
      ctx.catalog->set_proxy_status(ctx.port, "Local previews could not listen on port " + port + ": " +
                                                  bound.error().message());
      auto waited = co_await rt::with_cancel(ctx.stop, rt::sleep(ctx.clock.get(), bind_retry_delay));
      if (!waited) co_return;
      continue;
    }
    boost::system::error_code ec;
    ctx.catalog->set_proxy_status(bound->listeners.front()->local_endpoint(ec).port(), std::nullopt);
    auto limit = std::make_shared<rt::AsyncSemaphore>(max_proxy_connections);
    rt::TaskTracker connections;
    struct StopConnections {
      rt::TaskTracker& tracker;
      ~StopConnections() { tracker.abort_all(); }
    } stop_connections{connections};
    rt::TaskTracker loops;
    for (auto& listener : bound->listeners)
      (void)loops.spawn(ex, accept_preview_connections(shared, *listener, limit, connections));
    (void)co_await rt::with_cancel(ctx.stop, loops.wait());
    loops.abort_all();
    (void)co_await loops.wait();
    connections.abort_all();
    (void)co_await connections.wait();
    shared->tunnels.abort_all();
    (void)co_await shared->tunnels.wait();
    co_return;
  }
}

}  // namespace tessarin::engine::previews
