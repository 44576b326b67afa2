#include "base/oauth/callback_listener.hpp"

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/fs/descriptors.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"

namespace tessarin::oauth {

namespace {

namespace beast_http = boost::beast::http;
using boost::asio::ip::tcp;

constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::chrono::milliseconds accept_retry{100};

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

rt::Awaitable<void> answer_raw(tcp::socket& socket, const std::string& bytes) {
  co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), tuple_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

rt::Awaitable<void> answer_page(tcp::socket& socket, const CallbackPage& page) {
  if (page.drop) co_return;
  if (page.raw) co_await answer_raw(socket, *page.raw);
  else co_await answer(socket, page.status, page.body);
}

// The first line of a request read as the options say; none when it is
// dropped. `http_head` has its own reader (a parser), not this one.
rt::Awaitable<std::optional<std::string>> read_first_line(tcp::socket& socket, const CallbackListenerOptions& options) {
  const bool whole_head = options.reading == CallbackReading::head_as_it_comes;
  std::string buffer;
  std::array<char, 2048> area{};
  for (;;) {
    if (!whole_head && buffer.find('\n') != std::string::npos) break;
    if (whole_head && buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() > options.line_limit) {
      if (whole_head) break;  // read as far as it goes
      co_return std::nullopt;
    }
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(area), tuple_awaitable);
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      if (whole_head) break;
      co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;
    buffer.append(area.data(), n);
  }
  buffer.resize(std::min(buffer.size(), buffer.find('\n')));
  co_return buffer;
}

// The request as the handler gets it, or none: dropped, or answered here.
rt::Awaitable<std::optional<std::string>> read_request(tcp::socket& socket, const CallbackListenerOptions& options) {
  // The read limit, and the listener's end, close the socket rather than
  // only cancel the read: a cancel that comes as a chunk arrives is lost
  // (the parser asks for more at once), and the connection would then wait
  // on its client with no limit, holding up the listener's end too.
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  const auto read_deadline = options.clock.get().now() + options.read_limit;
  if (options.reading != CallbackReading::http_head) {
    auto line = co_await rt::with_deadline(options.clock.get(), read_deadline, read_first_line(socket, options), close);
    if (!line || !socket.is_open()) co_return std::nullopt;  // silent too long: dropped without a word
    co_return std::move(*line);
  }
  boost::beast::flat_buffer buffer;
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(callback_head_limit));
  parser.body_limit(0);
  auto read = co_await rt::with_deadline(options.clock.get(), read_deadline,
                                         beast_http::async_read(socket, buffer, parser, tuple_awaitable), close);
  if (!read || !socket.is_open()) co_return std::nullopt;  // silent too long: dropped without a word
  auto [ec, n] = *read;
  (void)n;
  if (ec == beast_http::error::header_limit) {
    co_await answer(socket, 431, "Request header too large.");
    co_return std::nullopt;
  }
  if (ec) co_return std::nullopt;
  const auto& req = parser.get();
  if (req.method() != beast_http::verb::get) {
    co_await answer(socket, 405, "Method not allowed.");
    co_return std::nullopt;
  }
  co_return std::string(req.target());
}

// One browser connection: one request, one page.
rt::Awaitable<void> serve_connection(tcp::socket socket, CallbackListenerOptions options, CallbackHandler handler,
                                     rt::CancellationToken stop) {
  auto request = co_await read_request(socket, options);
  if (!request) co_return;
  auto page = co_await handler(std::move(*request));
  co_await answer_page(socket, page);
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
  if (!ec) (void)fs::set_close_on_exec(acceptor.native_handle());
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
  const rt::Clock& clock = options.clock.get();
  // Against the fixed end: a span taken from the clock at each accept would
  // start over if time moved before its timer was armed.
  const std::optional<rt::Instant> deadline =
      options.lifetime ? std::optional<rt::Instant>(clock.now() + *options.lifetime) : std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  rt::TaskTracker connections;
  auto over = [&] { return stop.is_cancelled() || (deadline && clock.now() >= *deadline); };
  for (;;) {
    if (over()) break;
    std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
    if (deadline) {
      auto got =
          co_await rt::with_cancel(stop, rt::with_deadline(clock, *deadline, acceptor.async_accept(tuple_awaitable)));
      if (got) accepted.emplace(std::move(*got));
    } else {
      auto got = co_await rt::with_cancel(stop, acceptor.async_accept(tuple_awaitable));
      if (got) accepted.emplace(std::move(*got));
    }
    if (!accepted) break;  // stopped or out of time
    auto [ec, socket] = std::move(*accepted);
    if (ec) {
      // An accept the stop or the lifetime cut still ends with a value (its
      // abort), not as cut: then there is nothing to wait for.
      if (over()) break;
      // Out of descriptors, say: the browser's connection may yet come.
      auto paused = co_await rt::with_cancel(stop, rt::sleep(clock, accept_retry));
      if (!paused) break;
      continue;
    }
    auto work = serve_connection(std::move(socket), options, handler, stop);
    if (options.one_at_a_time) {
      if (deadline) (void)co_await rt::with_deadline(clock, *deadline, std::move(work));
      else co_await std::move(work);
    } else {
      (void)connections.spawn(executor, std::move(work));
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections.abort_all();
  co_await connections.wait();
}

}  // namespace tessarin::oauth
