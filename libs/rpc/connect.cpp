// rpc::connect: a client over a dialled WebSocket.
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/clock.hpp"
#include "rpc/client.hpp"
#include "rpc/ws/text_pump.hpp"

namespace tessarin::rpc {

namespace {

constexpr const char* log_target = "tessarin_rpc::client";
constexpr auto dial_limit = std::chrono::seconds(5);

// A header value holds no control characters other than tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

rt::Awaitable<std::expected<std::shared_ptr<Client>, ConnectError>> connect(std::string url,
                                                                          std::optional<std::string> token,
                                                                          ConnectOptions options) {
  ws::DialOptions dial_options;
  if (token) {
    if (!valid_header_value(*token))
      co_return std::unexpected(ConnectError{ConnectError::Kind::InvalidToken, "invalid token header value"});
    dial_options.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  auto dialled = co_await rt::with_timeout(*options.clock, dial_limit, ws::dial(url, std::move(dial_options)));
  if (!dialled) co_return std::unexpected(ConnectError{ConnectError::Kind::Transport, "timed out dialing " + url});
  if (!*dialled) {
    auto& error = dialled->error();
    co_return std::unexpected(ConnectError{
        error.unauthorized ? ConnectError::Kind::Unauthorized : ConnectError::Kind::Transport, error.text});
  }
  auto socket = std::move(**dialled);
  auto [to_server_tx, to_server_rx] = rt::channel<std::string>(256);
  auto [to_client_tx, to_client_rx] = rt::channel<std::string>(256);
  auto ex = co_await boost::asio::this_coro::executor;
  (void)rt::spawn(ex, [socket = std::move(socket), url, tx = std::move(to_client_tx),
                       rx = std::move(to_server_rx)]() mutable -> rt::Awaitable<void> {
    auto reason = co_await ws::pump_text(*socket, std::move(tx), std::move(rx));
    if (reason) LOG_WARN(log_target, "rpc: lost the connection", {"reason", *reason}, {"url", url});
  });
  co_return Client::start(ex, std::move(to_server_tx), std::move(to_client_rx));
}

}  // namespace tessarin::rpc
