/*
 * Builds the chat room's dial address and carries its HTTP pulls and pushes. Both pull_rows and
 * push_batch prepare a request on rows_url and pass it to send, which adds admission, the bearer
 * token, the body limit and the mapping of failures to errors. Query values are encoded in two
 * ways here, which differ in how a space is written.
 */
#include "sync/http/room_requests.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/text/utf8.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync {

namespace {

// application/x-www-form-urlencoded: a space as "+", every other byte but
// the unreserved ones as %XX.
std::string form_encode(std::string_view text) {
  // "a b/c" becomes "a+b%2Fc", where percent_encode gives "a%20b%2Fc".
  std::string out;
  for (char c : text) {
    if (c == ' ') out.push_back('+');
    else out += boost::urls::encode(std::string_view(&c, 1), boost::urls::unreserved_chars);
  }
  return out;
}

// The pairs are views, so their strings must live until the call returns; a temporary made in the
// argument list does.
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

Result<std::string> room_dial_address(std::string_view room_url, std::string_view token, std::string_view device,
                                      const std::optional<std::string>& host_device) {
  // `room_url` must not have a query of its own, since "?" is added regardless. Token "a+b",
  // device "d 1" and host device "h 1" give "?token=a%2Bb&device=d%201&hostDevice=h+1".
  std::string address = std::string(room_url) + "?token=" + percent_encode(token);
  if (!device.empty()) address += "&device=" + percent_encode(device);
  if (!host_device) return address;
  // The address is parsed just to reject a malformed one, and only when a host device follows;
  // without one it is returned unparsed.
  if (auto parsed = boost::urls::parse_uri(address); !parsed) return fail(protocol_error(parsed.error().message()));
  return address + "&" + form_query({{"hostDevice", *host_device}});
}

rt::Awaitable<Result<std::string>> RoomDialer::dial_address() const {
  auto token = co_await tokens->access_token();
  if (!token) co_return fail(room_error_from_token_error(token.error()));
  co_return room_dial_address(room_url, *token, device, host_device);
}

RoomHttpTransport::RoomHttpTransport(RoomHttpOptions options) : options_(std::move(options)) {}

std::string RoomHttpTransport::rows_url() const {
  return std::string(without_trailing_slashes(options_.base)) + "/chat2/" + options_.chat_id + "/rows";
}

rt::Awaitable<Result<std::string>> RoomHttpTransport::pull_rows(std::uint64_t after) {
  http::Request request;
  request.url = rows_url() + "?" + form_query({{"after", std::to_string(after)}, {"device", options_.device}});
  co_return co_await send(std::move(request), "chat pull http ");
}

rt::Awaitable<Result<std::string>> RoomHttpTransport::push_batch(std::string batch_id, std::string bytes) {
  http::Request request;
  request.method = "POST";
  request.url = rows_url() + "?" +
                (options_.host_device ? form_query({{"batchId", batch_id},
                                                    {"device", options_.device},
                                                    {"hostDevice", *options_.host_device}})
                                      : form_query({{"batchId", batch_id}, {"device", options_.device}}));
  request.headers.push_back("Content-Type: application/octet-stream");
  request.body = std::move(bytes);
  auto body = co_await send(std::move(request), "chat push http ");
  if (!body) co_return body;
  // The answer is decoded as text, with invalid UTF-8 replaced instead of failing the push;
  // pull_rows hands its bytes on as they came.
  co_return text::decode_lossy(*body);
}

rt::Awaitable<Result<std::string>> RoomHttpTransport::send(http::Request request, std::string_view failure_prefix) {
  Budget& budget = options_.budget ? *options_.budget : Budget::instance();
  // Kept in this frame until the method returns, so the slot covers the token wait and the whole
  // transfer.
  auto admission = co_await budget.admit(Pool::http, options_.heavy);
  if (!admission) co_return fail(std::move(admission.error()));
  auto token = co_await options_.tokens->access_token();
  if (!token) co_return fail(room_error_from_token_error(token.error()));
  request.bearer = std::move(*token);
  request.timeout = std::nullopt;
  request.max_body = 64u * 1024 * 1024;
  // Copied before the request is moved away, because describe_http_error needs the exact address
  // to cut it out of the message.
  const std::string url = request.url;
  auto response = co_await options_.client->request(std::move(request));
  if (!response) co_return fail(websocket_error(describe_http_error(budget, response.error(), url)));
  // The text holds the prefix and the status, as in "chat pull http 503"; the response body is
  // dropped.
  if (response->status < 200 || response->status > 299)
    co_return fail(protocol_error(std::string(failure_prefix) + std::to_string(response->status)));
  co_return std::move(response->body);
}

}  // namespace tessarin::sync
