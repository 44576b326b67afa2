#include "engine/agent_accounts/sign_in/loopback_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <stdexcept>

#include "base/text/utf8.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

using boost::asio::ip::tcp;
constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

std::optional<std::string> first_param(const boost::urls::url_view& url, std::string_view name) {
  for (auto param : url.params(boost::urls::encoding_opts(true))) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

// The request head, or nothing when the client failed or stayed silent.
rt::Awaitable<std::optional<std::string>> read_head(tcp::socket& socket, const rt::Clock& clock) {
  std::string buffer;
  std::array<char, callback_read_step> area{};
  const auto deadline = clock.now() + callback_read_limit;
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() > callback_head_cap) break;
    const auto left = deadline - clock.now();
    if (left <= rt::Duration::zero()) co_return std::nullopt;
    auto read = co_await rt::with_timeout(clock, left, socket.async_read_some(boost::asio::buffer(area), tuple_awaitable));
    if (!read) co_return std::nullopt;
    auto [ec, n] = *read;
    if (ec == boost::asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return std::nullopt;
    buffer.append(area.data(), n);
  }
  co_return buffer;
}

}  // namespace

std::string random_token() {
  auto token = oauth::random_url_token(32);
  // OpenSSL's generator does not fail once seeded; without it no sign-in
  // could be secret, so there is nothing sensible to go on with.
  if (!token) throw std::runtime_error("no random bytes for the sign-in");
  return *token;
}

PkcePair pkce_pair() {
  auto pair = oauth::pkce_pair();
  if (!pair) throw std::runtime_error("no random bytes for the sign-in");
  return std::move(*pair);
}

std::string percent_encode_component(std::string_view text) {
  static constexpr std::string_view kept = "!'()*-._~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 128 && std::isalnum(b)) || kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

std::string http_response(std::string_view status, const HttpHeaders& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  out += body;
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string failure_page(std::string_view text) {
  return "<!doctype html><title>Sign-in failed</title><p>" + escape_html(text) +
         "</p><p>Return to Tessarin to try again.</p>";
}

std::string failure_answer(std::string_view text) {
  return http_response("400 Bad Request", {{"Content-Type", "text/html; charset=utf-8"}}, failure_page(text));
}

rt::Awaitable<void> answer_browser(tcp::socket& connection, std::string bytes) {
  co_await boost::asio::async_write(connection, boost::asio::buffer(bytes), tuple_awaitable);
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
  connection.close(ignored);
}

rt::Awaitable<CallbackOutcome> wait_for_callback(CallbackListener& listener, const rt::Clock& clock) {
  for (;;) {
    auto [accept_error, socket] = co_await listener.acceptor.async_accept(tuple_awaitable);
    if (accept_error) {
      co_await rt::sleep(clock, std::chrono::milliseconds(100));
      continue;
    }
    auto head = co_await read_head(socket, clock);
    if (!head) continue;  // dropped without an answer
    const std::string text = text::decode_lossy(*head);
    const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
    const auto words = text::split_white_space(first_line);
    if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/')) continue;

    // Resolving the target against the origin removes its dot segments.
    std::optional<boost::urls::url> url;
    if (auto target = boost::urls::parse_origin_form(words[1])) {
      static const auto origin = boost::urls::parse_uri("http://localhost/").value();
      boost::urls::url resolved;
      // Parsed again from its text: Boost 1.81 leaves a resolved URL's
      // decoded sizes stale.
      if (boost::urls::resolve(origin, *target, resolved))
        if (auto again = boost::urls::parse_uri(resolved.buffer())) url.emplace(*again);
    }
    if (!url || url->path() != listener.path) {
      auto not_found = http_response("404 Not Found", HttpHeaders(), "");
      co_await answer_browser(socket, std::move(not_found));
      continue;
    }
    if (first_param(*url, "state") != listener.state) {
      auto unknown = http_response("400 Bad Request", HttpHeaders(), "Unknown sign-in.");
      co_await answer_browser(socket, std::move(unknown));
      continue;
    }
    if (auto code = first_param(*url, "code"); code && !code->empty()) {
      CallbackCode got{std::move(*code), std::move(socket)};
      co_return got;
    }
    auto why = first_param(*url, "error_description");
    if (!why) why = first_param(*url, "error");
    auto failed_text = listener.label + " sign-in failed: " + why.value_or("no authorization code came back");
    co_return CallbackFailed{std::move(failed_text), std::move(socket)};
  }
}

}  // namespace tessarin::engine::agent_accounts
