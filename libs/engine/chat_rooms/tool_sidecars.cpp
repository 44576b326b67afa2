/*
 * Moves tool sidecar text to and from the blob route over HTTP. Both directions build the address
 * with blob_url, need a base address and a client before they ask for a token, and send that token
 * as the bearer. upload is store with a fixed text type and its outcome dropped. fetch checks the
 * reference first and then tells a refusing status, a failed connection and a broken body apart.
 */
#include "engine/chat_rooms/tool_sidecars.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/log/log.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

bool namespace_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool name_char(char c) { return namespace_char(c) || c == '.' || c == ':' || c == '#' || c == '~'; }

// One path segment of the blob route. "." and ".." are escaped too: left
// as they are, the URL's normalisation would climb out of the route.
std::string path_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  return sync::percent_encode(segment);
}

}  // namespace

bool valid_blob_ref(std::string_view ref) {
  // The split is at the first slash, so "a/b/c" gives the name "b/c", which is refused because
  // name_char has no slash. Exactly one slash can pass.
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) return false;
  const auto ns = ref.substr(0, slash);
  const auto name = ref.substr(slash + 1);
  return !ns.empty() && ns.size() <= 128 && !name.empty() && name.size() <= 200 && std::ranges::all_of(ns, namespace_char) &&
         std::ranges::all_of(name, name_char);
}

std::string blob_url(std::string_view base, std::string_view ns, std::string_view name) {
  return std::string(sync::without_trailing_slashes(base)) + "/blob/" + path_segment(ns) + "/" + path_segment(name);
}

rt::Awaitable<void> SidecarClient::upload(std::string chat_id, std::string sidecar_id, std::string text) const {
  std::string content_type = "text/plain; charset=utf-8";
  (void)co_await store(std::move(chat_id), std::move(sidecar_id), std::move(text), std::move(content_type));
}

rt::Awaitable<Result<void>> SidecarClient::store(std::string chat_id, std::string sidecar_id, std::string text,
                                                 std::string content_type) const {
  if (base_url.empty() || !http) co_return fail("offline: no edge configured");
  // Kept apart from the request, which is moved away before the log lines below need the address.
  const std::string url = blob_url(base_url, chat_id, sidecar_id);
  auto token = co_await tokens->access_token();
  if (!token) co_return fail(token.error().text());
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.bearer = std::move(*token);
  request.headers.push_back("content-type: " + content_type);
  request.body = std::move(text);
  auto response = co_await http->request(std::move(request));
  if (!response) {
    auto detail = sync::describe_http_error(response.error(), std::string_view(url));
    LOG_WARN(log_target, "tool sidecar upload failed (best-effort)", {"url", url}, {"error", detail});
    co_return fail("sidecar upload failed: " + detail);
  }
  // An answer with a refusing status still arrives as a response and not as an error, so it needs
  // its own check.
  if (response->status < 200 || response->status > 299) {
    LOG_WARN(log_target, "tool sidecar upload rejected", {"url", url}, {"status", response->status});
    co_return fail("sidecar upload: HTTP " + std::to_string(response->status));
  }
  co_return Result<void>{};
}

rt::Awaitable<Result<std::string>> SidecarClient::fetch(std::string blob_ref) const {
  // Comes before the offline check, so a malformed reference gets the same error with or without a
  // service.
  if (!valid_blob_ref(blob_ref)) co_return fail("bad blob ref: " + blob_ref);
  if (base_url.empty() || !http) co_return fail("offline: no edge configured");
  auto token = co_await tokens->access_token();
  if (!token) co_return fail(token.error().text());
  // Sure to be found, since valid_blob_ref has passed.
  const auto slash = blob_ref.find('/');
  http::Request request;
  request.url = blob_url(base_url, std::string_view(blob_ref).substr(0, slash), std::string_view(blob_ref).substr(slash + 1));
  request.bearer = std::move(*token);
  request.timeout = std::nullopt;
  // 64 * 1024 * 1024 is 67,108,864 bytes, the largest body asked for.
  request.max_body = 64 * 1024 * 1024;
  // The head's status, once it came: a failure after it is one of reading
  // the body.
  auto head_status = std::make_shared<std::atomic<long>>(0);
  // The callback leaves with the request, so it shares ownership of the status instead of pointing
  // into this frame.
  request.on_head = [head_status](const http::ResponseHead& head) -> Result<void> {
    head_status->store(head.status);
    return {};
  };
  const std::string url = request.url;
  auto response = co_await http->request(std::move(request));
  const long status = response ? response->status : head_status->load();
  // Zero means that no head came. A 404 head followed by a broken body is reported as HTTP 404; a
  // 200 head with a broken body passes this line and becomes "sidecar body read failed"; with no
  // head at all it is "sidecar fetch failed".
  if (status != 0 && (status < 200 || status > 299)) co_return fail("sidecar fetch: HTTP " + std::to_string(status));
  if (!response) {
    const auto detail = sync::describe_http_error(response.error(), std::string_view(url));
    co_return fail((status != 0 ? "sidecar body read failed: " : "sidecar fetch failed: ") + detail);
  }
  co_return std::move(response->body);
}

}  // namespace tessarin::engine::chat_rooms
