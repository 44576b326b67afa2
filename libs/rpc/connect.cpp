// rpc::connect: a client over a dialled WebSocket.
#include <boost/asio/this_coro.hpp>

#include "base/runtime/clock.hpp"
#include "rpc/client.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc {

namespace {

constexpr auto dial_limit = std::chrono::seconds(5);

// A header value holds no control characters other than tab.
bool valid_header_value(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up pass: as a signed char, 0xC3 would be negative and
  // count as below 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

rt::Awaitable<std::expected<std::shared_ptr<Client>, ConnectError>> connect(std::string url,
                                                                          std::optional<std::string> token,
                                                                          ConnectOptions options) {
  ws::DialOptions dial_options{.clock = options.clock};
  if (token) {
    // Checked before dialling, so a token holding a line break fails without opening a connection
    // and cannot start a second header line.
    if (!valid_header_value(*token))
      co_return std::unexpected(ConnectError{ConnectError::Kind::InvalidToken, "invalid token header value"});
    dial_options.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  // The result has two layers: the outer one is empty when the limit ran out, the inner one holds
  // the socket or the dial's own error.
  auto dialled = co_await rt::with_timeout(options.clock, dial_limit, ws::dial(url, std::move(dial_options)));
  if (!dialled) co_return std::unexpected(ConnectError{ConnectError::Kind::Transport, "timed out dialing " + url});
  if (!*dialled) {
    auto& error = dialled->error();
    co_return std::unexpected(ConnectError{
        error.unauthorized ? ConnectError::Kind::Unauthorized : ConnectError::Kind::Transport, error.text});
  }
  // The caller's executor: the client's connection task is spawned on it, so it must keep running
  // after this coroutine returns.
  auto ex = co_await boost::asio::this_coro::executor;
  co_return Client::start_on_socket(ex, std::move(**dialled), std::move(url));
}

}  // namespace tessarin::rpc
