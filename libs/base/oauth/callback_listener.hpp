// The loopback listener that the browser returns to after the hosted sign-in
// page: bound to 127.0.0.1 only, it reads each connection's request head
// (at most 8 KiB, within a time limit, so a silent or oversized client costs
// nothing but its own connection), hands the GET target to the handler and
// answers the handler's fixed page. It closes when the handler says the
// sign-in is over, when `stop` fires, or when its lifetime has passed.
//
// The pages echo nothing of the request. One task serves the listener; each
// connection gets a task of its own, ended with the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
  std::string body;
  // The sign-in this listener waited for is over: close after this page.
  bool done = false;
};

// Gets the request target (path and query) of a GET.
using CallbackHandler = std::function<rt::Awaitable<CallbackPage>(std::string target)>;

struct CallbackListenerOptions {
  std::reference_wrapper<const rt::Clock> clock;
  std::chrono::milliseconds lifetime{900'000};
  std::chrono::milliseconds read_limit{10'000};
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
// lifetime ends; the acceptor is closed on return.
rt::Awaitable<void> serve_callbacks(boost::asio::ip::tcp::acceptor acceptor, CallbackListenerOptions options,
                                    rt::CancellationToken stop, CallbackHandler handler);

}  // namespace tessarin::oauth
