#include "engine/agent_accounts/sign_in/loopback_callback.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <stdexcept>

#include "base/oauth/callback_listener.hpp"
#include "base/text/utf8.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::agent_accounts {

namespace {


std::optional<std::string> first_param(const boost::urls::url_view& url, std::string_view name) {
  for (auto param : url.params(boost::urls::encoding_opts(true))) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

// What one request comes to: an answer and the wait goes on, the sign-in's
// outcome, or neither (dropped unanswered).
struct Judged {
  std::optional<std::string> answer;
  std::optional<CallbackOutcome> outcome;
};

Judged judge(std::string_view head_line, const CallbackListener& listener) {
  const std::string line = text::decode_lossy(head_line);
  const auto words = text::split_white_space(line);
  if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/')) return {};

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
  if (!url || url->path() != listener.path) return {.answer = http_response("404 Not Found", HttpHeaders(), "")};
  if (first_param(*url, "state") != listener.state)
    return {.answer = http_response("400 Bad Request", HttpHeaders(), "Unknown sign-in.")};
  if (auto code = first_param(*url, "code"); code && !code->empty())
    return {.outcome = CallbackOutcome(CallbackCode{std::move(*code)})};
  auto why = first_param(*url, "error_description");
  if (!why) why = first_param(*url, "error");
  return {.outcome = CallbackOutcome(
              CallbackFailed{listener.label + " sign-in failed: " + why.value_or("no authorization code came back")})};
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

oauth::TokenErrorTexts token_texts(std::string provider, std::string rejected) {
  auto status_text = [](long status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
  };
  return {.unreachable = [](std::string_view why) { return "token exchange failed: " + std::string(why); },
          .refused = [=](long status) { return provider + " " + rejected + " (" + status_text(status) + ") — try again."; },
          .unreadable = [](std::string_view why) { return "token exchange returned junk: " + std::string(why); },
          .no_tokens = [provider](long, const json::Value&) {
            return provider + " returned no usable tokens — try signing in again.";
          }};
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

rt::Awaitable<std::optional<CallbackOutcome>> wait_for_callback(CallbackListener listener, const rt::Clock& clock,
                                                                CallbackFinish finish) {
  std::optional<CallbackOutcome> outcome;
  oauth::CallbackHandler handler = [&](std::string line) -> rt::Awaitable<oauth::CallbackPage> {
    auto judged = judge(line, listener);
    if (judged.answer) co_return oauth::CallbackPage{.raw = std::move(judged.answer)};
    if (!judged.outcome) co_return oauth::CallbackPage{.drop = true};
    outcome = std::move(judged.outcome);
    auto bytes = co_await finish(*outcome);
    co_return oauth::CallbackPage{.done = true, .raw = std::move(bytes)};
  };
  const oauth::CallbackListenerOptions options{.clock = clock,
                                               .lifetime = std::nullopt,
                                               .read_limit = callback_read_limit,
                                               .reading = oauth::CallbackReading::head_as_it_comes,
                                               .line_limit = callback_head_cap,
                                               .one_at_a_time = true};
  rt::CancellationToken stop;
  co_await oauth::serve_callbacks(std::move(listener.acceptor), options, stop, std::move(handler));
  co_return outcome;
}

}  // namespace tessarin::engine::agent_accounts
