/*
 * Makes the room's pull and push as single HTTP requests. Both ask room_url_ for the address anew
 * on every call, turn it into an HTTP address with registry_http_url, and pass the request to
 * send, which adds the token and the body cap. The first failure ends the call and comes back as
 * text; a success is the raw response body, not parsed here.
 */
#include "sync/registry/http_fallback.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sync/http/describe_http_error.hpp"

namespace tessarin::sync::registry_room {

Result<RegistryHttpAddress> registry_http_url(std::string_view room_url, std::string_view leaf) {
  auto parsed = boost::urls::parse_absolute_uri(room_url);
  if (!parsed) return fail("registry url does not parse");
  boost::urls::url url(*parsed);
  if (url.scheme() == "wss")
    url.set_scheme("https");
  else if (url.scheme() == "ws")
    url.set_scheme("http");
  std::string path(url.path());
  if (!path.ends_with("/ws")) return fail("ws url without /ws leaf");
  // Drops "ws" but keeps the slash: "/registry/o1/ws" becomes "/registry/o1/", and the leaf "rows"
  // makes "/registry/o1/rows".
  path.resize(path.size() - 2);
  path += leaf;
  url.set_path(path);
  RegistryHttpAddress out;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto p : url.params()) {
    if (p.key == "token") {
      // The first token wins; further token pairs are left out of the address too.
      if (!out.token) out.token = std::string(p.value);
      continue;
    }
    // Copied out before the query is removed, since p reads from the url being changed.
    kept.emplace_back(std::string(p.key), std::string(p.value));
  }
  url.remove_query();
  for (const auto& [k, v] : kept) url.params().append({k, v});
  out.url = std::string(url.buffer());
  return out;
}

rt::Awaitable<Result<std::string>> RegistryHttpFallback::pull(std::uint64_t since) {
  auto room = co_await room_url_();
  if (!room) co_return fail(std::move(room.error()));
  auto address = registry_http_url(*room, "rows");
  if (!address) co_return fail(std::move(address.error()));
  // The kept query decides the joint: "/rows" gets "?since=7", "/rows?v=2" gets "&since=7".
  const char sep = address->url.find('?') == std::string::npos ? '?' : '&';
  http::Request request;
  request.url = address->url + sep + "since=" + std::to_string(since) + "&beat=1";
  co_return co_await send(std::move(request), std::move(address->token), "registry pull http ");
}

rt::Awaitable<Result<std::string>> RegistryHttpFallback::push(std::string body) {
  auto room = co_await room_url_();
  if (!room) co_return fail(std::move(room.error()));
  auto address = registry_http_url(*room, "push");
  if (!address) co_return fail(std::move(address.error()));
  http::Request request;
  request.method = "POST";
  request.url = address->url;
  request.headers.push_back("content-type: application/json");
  request.body = std::move(body);
  co_return co_await send(std::move(request), std::move(address->token), "registry push http ");
}

rt::Awaitable<Result<std::string>> RegistryHttpFallback::send(http::Request request, std::optional<std::string> token,
                                                              std::string_view failure_prefix) {
  if (!client_) co_return fail("registry http: no client");
  request.bearer = std::move(token);
  request.max_body = 64u * 1024 * 1024;
  // Copied because request is moved away before a failure text may need the address.
  const std::string url = request.url;
  auto response = co_await client_->request(std::move(request));
  if (!response) co_return fail(describe_http_error(response.error(), url));
  if (response->status < 200 || response->status > 299)
    co_return fail(std::string(failure_prefix) + std::to_string(response->status));
  co_return std::move(response->body);
}

}  // namespace tessarin::sync::registry_room
