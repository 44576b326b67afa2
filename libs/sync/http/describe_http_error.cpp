/*
 * Turns a failed request into loggable text with the request's address cut out, and holds the
 * small URL helpers and the health probe used around it. describe_http_error first lets the budget
 * react to the error, then puts the origin in front of the cleaned message and causes.
 */
#include "sync/http/describe_http_error.hpp"

#include <boost/url/parse.hpp>

#include "base/runtime/system_events.hpp"
#include "base/text/unicode.hpp"
#include "sync/budget/budget.hpp"

namespace tessarin::sync {

namespace {

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// The search goes on from the erased spot, since the following text has moved there. An empty
// `what` would match without removing anything and loop forever, hence the early return.
void erase_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "null";
  const std::string scheme = text::ascii_lower(parsed->scheme());
  const auto port_default = default_port(scheme);
  if (!port_default || !parsed->has_authority() || parsed->host().empty()) return "null";
  const std::string host = text::ascii_lower(parsed->encoded_host());
  std::string out = scheme + "://" + host;
  // With wss, port 443 is left out and port 8443 is kept as ":8443".
  if (parsed->has_port() && !parsed->port().empty() && parsed->port() != *port_default)
    out += ":" + std::string(parsed->port());
  return out;
}

std::string describe_http_error(Budget& budget, const Error& error, std::optional<std::string_view> url) {
  budget.pause_if_fd_exhausted(error);
  std::string text;
  if (url) {
    std::string message = error.message();
    erase_all(message, *url);
    text = url_origin(*url) + ": " + message;
  } else {
    text = error.message();
  }
  // Causes are cleaned like the message, as they can quote the address too, and with it a token in
  // its query.
  for (const auto& cause : error.causes()) {
    std::string c = cause;
    if (url) erase_all(c, *url);
    text += ": " + c;
  }
  return text;
}

std::string describe_http_error(const Error& error, std::optional<std::string_view> url) {
  return describe_http_error(Budget::instance(), error, url);
}

std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

std::string health_probe_url(std::string_view service) {
  return std::string(without_trailing_slashes(service)) + "/health";
}

rt::Awaitable<void> run_health_probe(http::Client& client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(3);
  request.sink = [](std::string_view) { return Result<void>{}; };  // the body is not read
  auto response = co_await client.request(std::move(request));
  // A failed request or another status ends the probe without a log line or an error.
  if (response && response->status >= 200 && response->status <= 299) rt::announce_network_reachable();
}

}  // namespace tessarin::sync
