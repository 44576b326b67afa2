/*
 * Talks to the device hub and turns its replies into records or into failure texts. Requests other
 * than the readiness probe are built by hub_request, which adds the token and the time limit. The
 * calls judge replies differently: the list demands a 2xx status, an action trusts a readable body
 * whatever the status, and a screenshot passes the status on. Texts shown to the user go through
 * truncate_text where the hub controls their length.
 */
#include "engine/simulators/hub_client.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::simulators {

namespace {

// An empty phrase marks a status not listed here; status_text then prints the number alone, so 418
// gives "418".
const char* reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

http::Request hub_request(const HubEndpoint& endpoint, std::string method, std::string_view path,
                          std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = std::move(method);
  r.url = endpoint.origin + std::string(path);
  r.bearer = endpoint.token;
  r.timeout = timeout;
  r.direct = true;
  // A redirect comes back as an ordinary 3xx reply, which the device list then treats as a
  // failure.
  r.follow_redirects = false;
  return r;
}

std::string did_not_answer(const Error& e) { return "The device hub did not answer: " + e.message(); }

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut moves back to a character boundary so no UTF-8 sequence is split. With a limit of
  // 2000, 2001 ASCII bytes become 1999 plus the ellipsis, itself three bytes in UTF-8. A limit of
  // 0 turns any non-empty text into the ellipsis alone.
  const std::size_t cut = text::previous_char_boundary(text, limit == 0 ? 0 : limit - 1);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string percent_encode_unreserved(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned so that those above 127 format as two hex digits: "é" in UTF-8
  // becomes "%C3%A9", and a space "%20".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  if (*phrase == '\0') return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

Result<HubDeviceList> parse_hub_device_list(std::string_view body) { return json::read<HubDeviceList>(body); }

// Puts the general error first, then each entry's message followed by its detail, with a blank
// line between parts. Missing and blank texts are skipped, so the result is empty when the hub
// gave no reason.
std::string hub_action_error_text(const HubActionResult& result) {
  std::vector<std::string> parts;
  auto add = [&](const std::optional<std::string>& t) {
    if (!t) return;
    auto trimmed = text::trim(*t);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  };
  add(result.error);
  for (const auto& e : result.errors) {
    add(e.message);
    add(e.error);
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "\n\n";
    joined += parts[i];
  }
  return truncate_text(joined, 2000);
}

// A booted device may be known by another id than the one sent: for "Pixel_7" a reply with serial
// "emulator-5554" gives that serial. Later requests should use the returned id.
std::string booted_id(const HubActionResult& result, const std::string& sent_id) {
  if (result.serial) return *result.serial;
  if (result.id) return *result.id;
  return sent_id;
}

// Built by hand because only an origin is known here, not an endpoint with a token. A refused
// connection, a timeout and a non-2xx status all give false.
rt::Awaitable<bool> probe_hub_ready(http::Client& client, std::string origin) {
  http::Request r;
  r.url = origin + "/readyz";
  r.timeout = probe_limit;
  r.connect_timeout = probe_limit;
  r.direct = true;
  r.follow_redirects = false;
  auto reply = co_await client.request(std::move(r));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

// The endpoint is taken by value and lives in the coroutine, but the client is a reference and
// must outlive the await.
rt::Awaitable<Result<HubDeviceList>> list_hub_devices(http::Client& client, HubEndpoint endpoint) {
  auto request = hub_request(endpoint, "GET", "/api/devices", list_limit);
  auto reply = co_await client.request(std::move(request));
  if (!reply) co_return fail(did_not_answer(reply.error()));
  // Checked before parsing, so an error page is reported by its status and not as a malformed
  // list.
  if (reply->status < 200 || reply->status > 299)
    co_return fail(fmt::format("The device hub could not list devices ({}).", status_text(reply->status)));
  auto list = parse_hub_device_list(reply->body);
  if (!list) co_return fail("Unexpected device list: " + list.error().message());
  co_return std::move(*list);
}

rt::Awaitable<Result<HubActionResult>> send_hub_action(http::Client& client, HubAction action) {
  auto r = hub_request(action.endpoint, "POST", action.path, action.timeout);
  r.headers.push_back("Content-Type: application/json");
  r.body = json::write(action.body);
  auto reply = co_await client.request(std::move(r));
  if (!reply) co_return fail(did_not_answer(reply.error()));
  // The body is read before the status is considered: a 500 with a readable result returns that
  // result, so success here does not mean the action worked and callers must check its ok flag.
  // Only an unreadable body fails, quoting the status and the start of the body.
  auto parsed = json::read<HubActionResult>(reply->body);
  if (parsed) co_return std::move(*parsed);
  co_return fail(fmt::format("The device hub answered {}: {}", status_text(reply->status),
                             truncate_text(text::trim(reply->body), 500)));
}

rt::Awaitable<Result<ScreenshotReply>> hub_screenshot(http::Client& client, HubEndpoint endpoint,
                                                      SimulatorPlatform platform, std::string device_id) {
  // The platform chooses which of the hub's two services takes the picture. The id is encoded
  // because it goes into the query, where a raw "&" or "#" would end the value early.
  auto path = fmt::format("{}/api/screenshot?device={}",
                          platform == SimulatorPlatform::Android ? "/vendor/serve-emu" : "/vendor/serve-sim",
                          percent_encode_unreserved(device_id));
  auto r = hub_request(endpoint, "POST", path, screenshot_limit);
  // Allows an image of up to 67,108,864 bytes.
  r.max_body = 64 * 1024 * 1024;
  auto reply = co_await client.request(std::move(r));
  if (!reply) co_return fail(did_not_answer(reply.error()));
  // An error status is still a successful result here, so the caller must check it before using
  // the body as an image.
  co_return ScreenshotReply{reply->status, std::move(reply->body)};
}

}  // namespace tessarin::engine::simulators
