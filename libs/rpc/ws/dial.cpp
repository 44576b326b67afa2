// Client-side WebSocket dial for ws:// and wss:// URLs.
#include <charconv>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include "rpc/ws/beast_socket.hpp"
#include "rpc/ws/connect_race.hpp"
#include "rpc/ws/read_ahead.hpp"

namespace tessarin::rpc::ws {

namespace {

using detail::use_tuple;
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The host is kept without the brackets a URL puts around an IPv6 address; host_header adds them
// again.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string resource;  // path and query
};

std::expected<Target, DialError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(DialError{false, "URL error: " + parsed.error().message()});
  Target t;
  const auto scheme = parsed->scheme();
  if (scheme == "wss") t.tls = true;
  else if (scheme != "ws") return std::unexpected(DialError{false, "URL error: URL scheme not supported"});
  t.host = parsed->host_address();
  if (t.host.empty()) return std::unexpected(DialError{false, "URL error: no host name in the URL"});
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.resource = std::string(parsed->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

// The endpoint of a URL whose host is an IP address; none for a name.
std::optional<TcpEndpoint> address_literal(const Target& t) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(t.host, ec);
  if (ec) return std::nullopt;
  unsigned short port = 0;
  const auto [end, parsed] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  // The whole port text must be a number that fits 16 bits; otherwise the target counts as no
  // literal and dial takes it to the resolver.
  if (parsed != std::errc() || end != t.port.data() + t.port.size()) return std::nullopt;
  return TcpEndpoint(address, port);
}

// The port is named only when it is not the scheme's own: wss to ::1 on 8443 gives [::1]:8443, and
// wss to a name on 443 gives the name alone.
std::string host_header(const Target& t) {
  const bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return default_port ? host : host + ":" + t.port;
}

// The last step for plain and TLS connections alike; Stream is the ReadAhead layer over either
// one. Takes the stream by value and, on success, moves it into the returned socket.
template <class Stream>
rt::Awaitable<std::expected<std::unique_ptr<Socket>, DialError>> handshake(
    beast::websocket::stream<Stream> ws, const Target& target, const DialOptions& options) {
  detail::apply_settings(ws);
  ws.set_option(beast::websocket::stream_base::decorator([&options](beast::websocket::request_type& req) {
    // set replaces a field of the same name, so of duplicates in options.headers the last one is
    // sent.
    for (const auto& [name, value] : options.headers) req.set(name, value);
  }));
  beast::websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header(target), target.resource, use_tuple);
  detail::throw_if_aborted(ec);
  if (ec) {
    // Beast fills in the response even when it reports a declined upgrade, so the status can be
    // read here. If no response came, result() is still its default of 200 and the error's own
    // text is returned.
    if (response.result() == beast::http::status::unauthorized)
      co_return std::unexpected(DialError{true, "HTTP error: 401 Unauthorized"});
    co_return std::unexpected(DialError{false, ec.message()});
  }
  // The decorator refers to `options`; drop it before the socket outlives them.
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type&) {}));
  // Must follow the handshake: until this call the layer looks for the blank line that ends the
  // response head, afterwards it reads frame headers.
  ws.next_layer().frames_begin();
  co_return std::make_unique<detail::BeastSocket<Stream>>(std::move(ws));
}

// Built on the first wss dial and shared by later ones. Being static, it outlives the streams made
// from it. If loading the trust store throws, the next call tries again.
asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

}  // namespace

// Runs the steps in order, the first failure ending the dial: parse, resolve, race, TLS for wss,
// WebSocket handshake. url and options are taken by value, so they live in the coroutine's frame
// across its suspensions.
rt::Awaitable<std::expected<std::unique_ptr<Socket>, DialError>> dial(std::string url, DialOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::vector<TcpEndpoint> resolved;
  if (auto literal = address_literal(*target)) {
    // An address needs no lookup: the resolver's thread and the system's
    // name service took a millisecond or more to hand it back.
    resolved.push_back(*literal);
  } else {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
    detail::throw_if_aborted(rec);
    // Resolver and connect failures carry the system's code besides the text; TLS and handshake
    // failures carry text only.
    if (rec) co_return std::unexpected(DialError{false, rec.message(), rec});
    for (const auto& entry : endpoints) resolved.push_back(entry.endpoint());
  }
  auto ordered = interleave_families(resolved);
  if (ordered.empty()) co_return std::unexpected(DialError{false, "no addresses resolved"});
  auto raced = co_await race_connect(std::move(ordered), options.clock);
  if (!raced) co_return std::unexpected(DialError{false, raced.error().message(), raced.error()});
  detail::TcpSocket socket = std::move(*raced);
  // Turns off Nagle's algorithm, which could hold a small message back until earlier data is
  // acknowledged.
  socket.set_option(tcp::no_delay(true));
  if (!target->tls)
    co_return co_await handshake(beast::websocket::stream<detail::ReadAhead<detail::TcpSocket>>(std::move(socket)),
                                 *target, options);

  asio::ssl::stream<detail::TcpSocket> tls(std::move(socket), tls_context());
  // Has to be set before the handshake, since the name travels in the client's first TLS message.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
    co_return std::unexpected(DialError{false, "TLS error: cannot set the server name"});
  // verify_peer alone checks the certificate chain; this callback also matches the certificate to
  // the host dialled.
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  detail::throw_if_aborted(hec);
  if (hec) co_return std::unexpected(DialError{false, "TLS error: " + hec.message()});
  // ReadAhead sits above TLS, so the bytes it scans for frame lengths are already decrypted.
  co_return co_await handshake(
      beast::websocket::stream<detail::ReadAhead<asio::ssl::stream<detail::TcpSocket>>>(std::move(tls)), *target,
      options);
}

}  // namespace tessarin::rpc::ws
