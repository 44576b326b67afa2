// One JSON read from GitHub's REST API with the token the user's GitHub
// connection grants this device: a GET with GitHub's media type and API
// version, its outcome as the parsed body, "unauthorized" (401, so that the
// caller can drop its grant and ask the user to reconnect) or a failure
// text. The token travels only as the Authorization header; no result text
// holds it. Redirects are not followed, so the token never goes to another
// address.
//
// A free coroutine over the engine's HTTP client (https only; plain http
// only to a loopback address when the client allows it).
#pragma once

#include <string>
#include <variant>

#include "base/http/client.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::source_control {

struct GithubUnauthorized {
  friend bool operator==(const GithubUnauthorized&, const GithubUnauthorized&) = default;
};
struct GithubReadFailed {
  std::string text;
  friend bool operator==(const GithubReadFailed&, const GithubReadFailed&) = default;
};
using GithubRead = std::variant<json::Value, GithubUnauthorized, GithubReadFailed>;

rt::Awaitable<GithubRead> github_get_json(http::Client& client, std::string url, std::string token);

}  // namespace tessarin::engine::source_control
