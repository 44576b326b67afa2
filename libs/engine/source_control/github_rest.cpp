/*
 * Sends one GET and sorts its outcome in a fixed order: no response, 401, any other status outside
 * 200 to 299, a body that does not parse, then the value.
 */
#include "engine/source_control/github_rest.hpp"

#include "base/json/parse.hpp"

namespace tessarin::engine::source_control {

namespace {

http::Request github_request(std::string url, std::string token) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
  request.bearer = std::move(token);
  request.max_body = 16 * 1024 * 1024;
  // A redirect therefore arrives as a 3xx status and ends as a failed read.
  request.follow_redirects = false;
  return request;
}

}  // namespace

// The client must outlive the coroutine; address and token are taken by value and so live in its
// frame.
rt::Awaitable<GithubRead> github_get_json(http::Client& client, std::string url, std::string token) {
  auto request = github_request(std::move(url), std::move(token));
  auto response = co_await client.request(std::move(request));
  if (!response) co_return GithubReadFailed{"GitHub is unreachable: " + response.error().message()};
  // Tested before the range check, which would otherwise turn it into a plain failure text.
  if (response->status == 401) co_return GithubUnauthorized{};
  if (response->status < 200 || response->status > 299)
    co_return GithubReadFailed{"GitHub request failed (" + std::to_string(response->status) + ")"};
  auto value = json::parse(response->body);
  if (!value) co_return GithubReadFailed{"malformed GitHub reply: " + value.error().message()};
  co_return std::move(*value);
}

}  // namespace tessarin::engine::source_control
