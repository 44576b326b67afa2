#include "engine/automations/linear_client.hpp"

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/time/rfc3339.hpp"

namespace tessarin::engine::automations {
namespace {

std::string status_text(long status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

}  // namespace

LinearEndpoints linear_endpoints_from_env(const env::Environment& env, const rt::Clock& clock) {
  LinearEndpoints out{.clock = clock};
  if (auto url = env.non_empty("TESSARIN_LINEAR_API_URL")) {
    std::string base = *url;
    while (base.ends_with('/')) base.pop_back();
    out.api = std::move(base);
  }
  return out;
}

rt::Awaitable<Result<json::Value>> linear_graphql(LinearEndpoints endpoints, std::string credential, std::string query,
                                                  json::Value variables) {
  const auto executor = co_await boost::asio::this_coro::executor;
  http::ClientOptions options{.clock = endpoints.clock, .allow_loopback_http = true};
  http::Client client(executor, options);
  json::Object body;
  body.set("query", json::Value(std::move(query)));
  body.set("variables", std::move(variables));
  http::Request request;
  request.method = "POST";
  request.url = endpoints.api + "/graphql";
  request.headers = {"Authorization: " + credential, "Content-Type: application/json"};
  request.body = json::write(json::Value(std::move(body)));
  request.timeout = std::chrono::milliseconds{30'000};
  auto response = co_await client.request(std::move(request));
  if (!response) co_return fail("Linear didn't answer: " + response.error().message());
  auto reply = json::parse(response->body);
  if (!reply) co_return fail("Linear sent an unreadable reply: " + reply.error().message());
  const json::Value& errors = json::member_or_null(*reply, "errors");
  if (errors.is_array() && !errors.as_array().empty())
    co_return fail("Linear: " + json::string_member_copy(errors.as_array().front(), "message").value_or("error"));
  if (response->status < 200 || response->status > 299) co_return fail("Linear answered " + status_text(response->status));
  co_return json::member_or_null(*reply, "data");
}

std::string_view new_issues_query() {
  return "query NewIssues($since: DateTimeOrDuration!) {\n"
         "  issues(first: 50, orderBy: createdAt, filter: { createdAt: { gt: $since } }) {\n"
         "    nodes {\n"
         "      id identifier title description url createdAt priorityLabel\n"
         "      team { key name } project { name } creator { name } labels { nodes { name } }\n"
         "    }\n"
         "  }\n"
         "}";
}

std::string_view teams_query() {
  return "query { teams(first: 100) { nodes { key name } } projects(first: 100) { nodes { name } } }";
}

std::optional<LinearIssueInfo> issue_from_node(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const std::optional<std::string> id = json::string_member_copy(node, "id");
  const std::optional<std::string> created = json::string_member_copy(node, "createdAt");
  if (!id || !created) return std::nullopt;
  auto created_at = parse_rfc3339(*created);
  if (!created_at) return std::nullopt;
  LinearIssueInfo issue{.id = *id,
                        .identifier = json::string_member_copy(node, "identifier").value_or(""),
                        .title = json::string_member_copy(node, "title").value_or(""),
                        .description = json::string_member_copy(node, "description").value_or(""),
                        .url = json::string_member_copy(node, "url").value_or("")};
  issue.team = json::string_member_copy(json::member_or_null(node, "team"), "name").value_or("");
  issue.team_key = json::string_member_copy(json::member_or_null(node, "team"), "key").value_or("");
  issue.project = json::string_member_copy(json::member_or_null(node, "project"), "name");
  issue.creator = json::string_member_copy(json::member_or_null(node, "creator"), "name");
  issue.priority = json::string_member_copy(node, "priorityLabel");
  const json::Value& labels = json::member_or_null(json::member_or_null(node, "labels"), "nodes");
  if (labels.is_array())
    for (const json::Value& label : labels.as_array())
      if (auto name = json::string_member_copy(label, "name")) issue.labels.push_back(std::move(*name));
  issue.created_at = *created_at;
  return issue;
}

std::string account_label_of(const json::Value& data) {
  const json::Value& viewer = json::member_or_null(data, "viewer");
  if (auto name = json::string_member_copy(viewer, "name")) return *name;
  if (auto email = json::string_member_copy(viewer, "email")) return *email;
  return "Linear";
}

rt::Awaitable<Result<std::string>> linear_account_label(LinearEndpoints endpoints, std::string credential) {
  // Named before the call: GCC 12 destroys a braced temporary of a co_await expression twice.
  json::Value no_variables = json::Object();
  auto data = co_await linear_graphql(std::move(endpoints), std::move(credential), "query { viewer { name email } }",
                                      std::move(no_variables));
  if (!data) co_return fail(std::move(data.error()));
  co_return account_label_of(*data);
}

}  // namespace tessarin::engine::automations
