#include "base/oauth/callback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/runtime/deadline.hpp"
#include "base/runtime/task_tracker.hpp"

namespace tessarin::oauth {

namespace {

namespace beast_http = boost::beast::http;
using boost::asio::ip::tcp;

constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string page_text(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tessarin</title></head><body><p>" + body +
         "</p></body></html>\n";
}

rt::Awaitable<void> answer(tcp::socket& socket, int status, const std::string& body) {
  beast_http::response<beast_http::string_body> res{static_cast<beast_http::status>(status), 11};
  res.set(beast_http::field::content_type, "text/html; charset=utf-8");
  res.set(beast_http::field::cache_control, "no-store");
  res.set(beast_http::field::connection, "close");
  res.body() = page_text(body);
  res.prepare_payload();
  co_await beast_http::async_write(socket, res, tuple_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// One browser connection: one request, one page.
rt::Awaitable<void> serve_connection(tcp::socket socket, CallbackListenerOptions options, CallbackHandler handler,
                                     rt::CancellationToken stop) {
  boost::beast::flat_buffer buffer;
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(callback_head_limit));
  parser.body_limit(0);
  // The read limit, and the listener's end, close the socket rather than
  // only cancel the read: a cancel that comes as a chunk arrives is lost
  // (the parser asks for more at once), and the connection would then wait
  // on its client with no limit, holding up the listener's end too.
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  const auto read_deadline = options.clock.get().now() + options.read_limit;
  auto read = co_await rt::with_deadline(options.clock.get(), read_deadline,
                                         beast_http::async_read(socket, buffer, parser, tuple_awaitable), close);
  if (!read || !socket.is_open()) co_return;  // silent too long: dropped without a word
  auto [ec, n] = *read;
  (void)n;
  if (ec == beast_http::error::header_limit) {
    co_await answer(socket, 431, "Request header too large.");
    co_return;
  }
  if (ec) co_return;
  const auto& req = parser.get();
  if (req.method() != beast_http::verb::get) {
    co_await answer(socket, 405, "Method not allowed.");
    co_return;
  }
  auto page = co_await handler(std::string(req.target()));
  co_await answer(socket, page.status, page.body);
  if (page.done) stop.cancel();
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> listen_loopback(rt::Executor executor, std::string_view address,
                                                                        std::uint16_t port, int backlog) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec);
  const tcp::endpoint at(ip, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

Result<tcp::acceptor> bind_loopback(rt::Executor executor, std::uint16_t port) {
  auto acceptor = listen_loopback(std::move(executor), "127.0.0.1", port);
  if (!acceptor)
    return fail("cannot listen for the sign-in callback on 127.0.0.1:" + std::to_string(port) + ": " +
                acceptor.error().message());
  return std::move(*acceptor);
}

rt::Awaitable<void> serve_callbacks(tcp::acceptor acceptor, CallbackListenerOptions options,
                                    rt::CancellationToken stop, CallbackHandler handler) {
  const rt::Clock& clock = options.clock;
  const auto deadline = clock.now() + options.lifetime;
  auto executor = co_await boost::asio::this_coro::executor;
  rt::TaskTracker connections;
  for (;;) {
    if (clock.now() >= deadline || stop.is_cancelled()) break;
    // Against the fixed end: a span taken from the clock here would start
    // over if time moved before its timer was armed.
    auto accepted =
        co_await rt::with_cancel(stop, rt::with_deadline(clock, deadline, acceptor.async_accept(tuple_awaitable)));
    if (!accepted) break;  // stopped or out of time
    auto [ec, socket] = std::move(*accepted);
    if (ec) break;
    auto work = serve_connection(std::move(socket), options, handler, stop);
    (void)connections.spawn(executor, std::move(work));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections.abort_all();
  co_await connections.wait();
}

}  // namespace tessarin::oauth
