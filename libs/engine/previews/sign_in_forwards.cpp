#include "engine/previews/sign_in_forwards.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <span>
#include <vector>

#include "base/log/log.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::previews {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

rt::Awaitable<void> browser_to_stream(Socket& from, PreviewStream& to) {
  std::vector<std::uint8_t> buffer(forward_buffer_len);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) {
      to.shutdown();
      co_return;
    }
    const std::span<const std::uint8_t> got(buffer.data(), ec ? 0 : n);
    const bool wrote = !ec && n > 0 && co_await to.write(got);
    if (!wrote) {
      boost::system::error_code ignored;
      from.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      to.shutdown();
      co_return;
    }
  }
}

rt::Awaitable<void> stream_to_browser(PreviewStream& from, Socket& to) {
  std::vector<std::uint8_t> buffer(forward_buffer_len);
  for (;;) {
    auto n = co_await from.read_some(buffer);
    if (!n) {
      boost::system::error_code ignored;
      to.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (*n == 0) {
      boost::system::error_code ignored;
      to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), *n), use_tuple);
    throw_if_aborted(ec);
    if (ec || put == 0) {
      boost::system::error_code ignored;
      to.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

// Both directions at once; when one ends on an error it shuts the browser
// connection down, which ends the other direction's browser side too.
rt::Awaitable<void> copy_both(Socket& browser, PreviewStream& stream) {
  co_await (browser_to_stream(browser, stream) && stream_to_browser(stream, browser));
}

rt::Awaitable<void> forward(Socket& connection, const SignInStreamOpener& opener) {
  auto stream = co_await opener();
  if (!stream) {
    LOG_DEBUG("tessarin_preview::login", "sign-in callback forward refused", {"error", stream.error().message()});
    co_return;
  }
  co_await copy_both(connection, *stream);
}

}  // namespace

rt::Awaitable<void> forward_sign_in_callback(Socket connection, SignInStreamOpener opener, rt::Permit permit,
                                             rt::CancellationToken stop) {
  (void)co_await rt::with_cancel(stop, forward(connection, opener));
  boost::system::error_code ignored;
  connection.close(ignored);
  permit.release();
}

rt::Awaitable<void> serve_sign_in_callbacks(SignInCallbacks callbacks) {
  const auto until = callbacks.clock->now() + callbacks.lifetime;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Socket connection(callbacks.listener.get_executor());
    auto accept = [&]() -> rt::Awaitable<boost::system::error_code> {
      auto [ec] = co_await callbacks.listener.async_accept(connection, use_tuple);
      co_return ec;
    };
    auto left = until - callbacks.clock->now();
    if (left <= decltype(left)::zero()) co_return;
    auto accepted = co_await rt::with_cancel(callbacks.stop, rt::with_timeout(*callbacks.clock, left, accept()));
    if (!accepted || *accepted) co_return;
    auto permit = callbacks.permits->try_acquire();
    if (!permit) {
      boost::system::error_code ignored;
      connection.close(ignored);
      continue;
    }
    (void)callbacks.tasks->spawn(ex, forward_sign_in_callback(std::move(connection), callbacks.opener,
                                                              std::move(*permit), callbacks.stop));
  }
}

}  // namespace tessarin::engine::previews
