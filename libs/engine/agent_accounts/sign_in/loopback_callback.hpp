// What the loopback OAuth sign-ins share: the PKCE pair and state, the
// wording of a failed token request, the encoding of authorize-URL values, the listener the provider sends the
// browser back to, and the bare HTTP/1.1 answers written to that browser.
//
// The listener (base/oauth's, reading each head as it comes) serves one
// connection at a time and waits without a limit of its own (the sign-in
// ends it by cancellation); each connection gets 10 seconds and 16 KiB of
// request head. Requests for other paths and wrong states are answered and
// never end the wait; anything but a GET of a path is dropped unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/oauth/pkce.hpp"
#include "base/oauth/token_exchange.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr std::size_t callback_head_cap = 16383;
inline constexpr std::chrono::seconds callback_read_limit{10};

using oauth::PkcePair;

// 32 random bytes, base64url without padding (43 characters). Both throw
// when the random source fails.
std::string random_token();
PkcePair pkce_pair();

// The texts of a failed token request: "token exchange failed: <why>",
// "<provider> <rejected> (<status>) — try again.", "token exchange returned
// junk: <why>", "<provider> returned no usable tokens — try signing in again."
oauth::TokenErrorTexts token_texts(std::string provider, std::string rejected);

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
};
struct CallbackFailed {
  std::string text;
};
using CallbackOutcome = std::variant<CallbackCode, CallbackFailed>;

// The whole answer the browser gets for the outcome, awaited while it waits
// (the sign-in's own work goes here).
using CallbackFinish = std::function<rt::Awaitable<std::string>(const CallbackOutcome&)>;

// Serves the listener until one request on its path carries its state, that
// request answered with `finish`'s bytes; then closes it. The outcome; none
// when the listener ended first.
rt::Awaitable<std::optional<CallbackOutcome>> wait_for_callback(CallbackListener listener, const rt::Clock& clock,
                                                                CallbackFinish finish);

}  // namespace tessarin::engine::agent_accounts
