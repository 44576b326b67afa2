// The loopback listener that the browser returns to after the hosted sign-in
// page: bound to 127.0.0.1 only, it reads each connection's request (within
// a time limit and a size limit, so a silent or oversized client costs
// nothing but its own connection), hands it to the handler and answers the
// handler's page. It closes when the handler says the sign-in is over, when
// `stop` fires, or when its lifetime has passed.
//
// The pages echo nothing of the request. One task serves the listener; each
// connection gets a task of its own (or is served to its end before the next
// is taken, `one_at_a_time`), ended with the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::oauth {

inline constexpr std::size_t callback_head_limit = 8 * 1024;

struct CallbackPage {
  int status = 200;
  std::string body{};
  // The sign-in this listener waited for is over: close after this page.
  bool done = false;
  // The whole answer as written, status line to body, instead of the page
  // around `body` (sign-ins with answers of their own).
  std::optional<std::string> raw{};
  // Closed without a word: a request not worth an answer.
  bool drop = false;
};

// How a connection's request is read before the handler gets it.
enum class CallbackReading {
  // The whole head through an HTTP parser, at most callback_head_limit
  // bytes (431 above it), a GET only (405 otherwise); the handler gets the
  // request target. A head that does not parse is dropped.
  http_head,
  // The first line only, read up to its line end; one that does not end
  // within `line_limit` bytes, or before the client stops, is dropped. The
  // handler gets the line as it came, without its '\n'.
  request_line,
  // The head as it comes: until its blank line, the client's end or more
  // than `line_limit` bytes, whichever is first. The handler gets its first
  // line as it came, without its '\n'.
  head_as_it_comes,
};

// Gets the request target of a GET (http_head) or the request's first line
// (the other readings).
using CallbackHandler = std::function<rt::Awaitable<CallbackPage>(std::string request)>;

struct CallbackListenerOptions {
  std::reference_wrapper<const rt::Clock> clock;
  // None: until the handler is done or `stop` fires.
  std::optional<std::chrono::milliseconds> lifetime = std::chrono::milliseconds(900'000);
  std::chrono::milliseconds read_limit{10'000};
  CallbackReading reading = CallbackReading::http_head;
  std::size_t line_limit = callback_head_limit;
  // Each connection is served to its end, its page written, before the next
  // is accepted (a handler that does the sign-in's work before answering).
  bool one_at_a_time = false;
};

// Listens on `address` (a loopback address: "127.0.0.1", "::1") and `port`
// (0: any free port) with the address reusable at once; the system's error
// as it came, for callers that word "in use" apart.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen_loopback(
    rt::Executor executor, std::string_view address, std::uint16_t port, int backlog = 16);

// listen_loopback on 127.0.0.1, failing with "cannot listen for the sign-in
// callback on 127.0.0.1:<port>: <the system's text>".
Result<boost::asio::ip::tcp::acceptor> bind_loopback(rt::Executor executor, std::uint16_t port);

// Serves the listener until the handler is done, `stop` fires or the
// lifetime ends; the acceptor is closed on return. A failed accept is tried
// again after a moment.
rt::Awaitable<void> serve_callbacks(boost::asio::ip::tcp::acceptor acceptor, CallbackListenerOptions options,
                                    rt::CancellationToken stop, CallbackHandler handler);

}  // namespace tessarin::oauth
