// What the loopback OAuth sign-ins share: the PKCE pair and state, the
// encoding of authorize-URL values, the listener the provider sends the
// browser back to, and the bare HTTP/1.1 answers written to that browser.
//
// The listener serves one connection at a time and waits without a limit
// of its own (the sign-in ends it by cancellation); each connection gets
// 10 seconds and 16 KiB of request head. Requests for other paths and
// wrong states are answered and never end the wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/oauth/pkce.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr std::size_t callback_head_cap = 16383;
inline constexpr std::size_t callback_read_step = 2048;
inline constexpr std::chrono::seconds callback_read_limit{10};

using oauth::PkcePair;

// 32 random bytes, base64url without padding (43 characters). Both throw
// when the random source fails.
std::string random_token();
PkcePair pkce_pair();

// Keeps ASCII letters, digits and !'()*-._~; every other byte becomes %XX.
std::string percent_encode_component(std::string_view text);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// The whole answer: status line, the headers, then Content-Length,
// "Connection: close" and "Cache-Control: no-store", then the body.
std::string http_response(std::string_view status, const HttpHeaders& headers, std::string_view body);
std::string escape_html(std::string_view text);
// The "Sign-in failed" page around the (already redacted) text.
std::string failure_page(std::string_view text);
// failure_page as a whole 400 answer.
std::string failure_answer(std::string_view text);

struct CallbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string path;   // "/callback", "/auth/callback"
  std::string state;  // as sent in the authorize URL
  std::string label;  // "Claude", "ChatGPT"
};

struct CallbackCode {
  std::string code;
  boost::asio::ip::tcp::socket connection;
};
struct CallbackFailed {
  std::string text;
  boost::asio::ip::tcp::socket connection;
};
using CallbackOutcome = std::variant<CallbackCode, CallbackFailed>;

// Serves the listener until one request on its path carries its state.
rt::Awaitable<CallbackOutcome> wait_for_callback(CallbackListener& listener, const rt::Clock& clock);

// Writes the answer on the browser's connection and closes it; write
// errors are ignored.
rt::Awaitable<void> answer_browser(boost::asio::ip::tcp::socket& connection, std::string bytes);

}  // namespace tessarin::engine::agent_accounts
