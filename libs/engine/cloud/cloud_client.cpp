/*
 * Speaks to the edge's Cloud, billing, vault and GitHub routes for one organisation. The public
 * methods build a path and perhaps a JSON body, and hand them to call_as for a typed record or to
 * call for plain JSON. Both go through send, which gets the token, waits for the HTTP budget,
 * makes the request and turns whatever is not a 2xx answer into an error. The awaitables work on
 * the client's own configuration, so the client must outlive them.
 */
#include "engine/cloud/cloud_client.hpp"

#include <utility>

#include "base/http/client.hpp"
#include "base/http/request.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/text.hpp"
#include "sync/budget/budget.hpp"

namespace tessarin::engine::cloud {

namespace {

// Takes the name from the JSON codec, so a provider is spelled in paths as it is in bodies. A
// value that is not encoded as a string gives an empty name.
std::string provider_name(api::CredentialProvider p) {
  auto v = json::to_value(p);
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Returns an object on purpose: put_api_key and store_login add their own field to it. An empty
// device list is still sent, as an empty array.
json::Value devices_body(std::vector<std::string> devices) {
  json::Array list;
  for (auto& d : devices) list.push_back(json::Value(std::move(d)));
  json::Object o;
  o.set("authorizedDevices", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

// The edge's "error" text from a failed answer, else its status.
std::string failure_text(const http::Response& response) {
  // The body {"error":"quota"} gives "quota". A body that is not JSON, or whose "error" is
  // missing, empty or not a string, falls through to the status text, such as "answered HTTP 502".
  if (auto body = json::parse(response.body))
    if (const auto* e = body->find("error"); e && e->is_string() && !e->as_string().empty())
      return std::string(e->as_string());
  return "Tessarin Cloud answered HTTP " + std::to_string(response.status);
}

}  // namespace

std::string org_path(std::string_view org_id) { return "/v1/orgs/" + rpc::percent_encode(org_id); }

// The organisation path starts with a slash, so the slashes at the end of the base are dropped to
// keep them from doubling.
CloudClient::CloudClient(CloudClientConfig config) : config_(std::move(config)) {
  while (!config_.base_url.empty() && config_.base_url.back() == '/') config_.base_url.pop_back();
}

rt::Awaitable<Result<std::string>> CloudClient::send(std::string method, std::string path,
                                                     std::optional<json::Value> body) const {
  // The token comes first, and its error is passed on as it is, without the prefix for an
  // unreachable service.
  auto token = co_await config_.token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  http::Request request;
  request.method = std::move(method);
  request.url = config_.base_url + org_path(config_.org_id) + path;
  request.bearer = std::move(*token);
  // With redirects left unfollowed, a 3xx comes back as the answer and meets its own check below.
  request.follow_redirects = false;
  request.timeout = config_.timeout;
  request.headers.push_back("Accept: application/json");
  // A call without a body, such as enable(), sends no content type either.
  if (body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = json::write(*body);
  }
  // A budget given in the configuration wins; otherwise the shared instance is used.
  auto& budget = config_.budget ? *config_.budget : sync::Budget::instance();
  // Asked before the request is made; a refusal here reads to the caller like a service that could
  // not be reached.
  auto admitted = co_await budget.admit(sync::Pool::http);
  if (!admitted) co_return fail(std::string(unreachable_prefix) + admitted.error().message());
  auto response = co_await config_.http->request(std::move(request));
  if (!response) {
    // The budget must see the error itself, since only its message goes on to the caller.
    budget.pause_if_fd_exhausted(response.error());
    co_return fail(std::string(unreachable_prefix) + response.error().message());
  }
  // Only a 2xx counts as proof of a working network; a refusal or a redirect announces nothing.
  if (response->status >= 200 && response->status < 300) rt::announce_network_reachable();
  // Must come before the general check, which would otherwise report a 3xx as an ordinary failed
  // status.
  if (response->status >= 300 && response->status < 400) co_return fail(std::string(redirect_refused));
  if (response->status < 200 || response->status >= 300) co_return fail(failure_text(*response));
  co_return std::move(response->body);
}

rt::Awaitable<Result<json::Value>> CloudClient::call(std::string method, std::string path,
                                                     std::optional<json::Value> body) const {
  auto text = co_await send(std::move(method), std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A success without a body, such as a 204, becomes a null value instead of a parse error.
  if (text->empty()) co_return json::Value();
  auto parsed = json::parse(*text);
  if (!parsed) co_return fail("Tessarin Cloud sent an unreadable answer: " + parsed.error().message());
  co_return std::move(*parsed);
}

// The record straight from the answer's text: one pass, no value between.
template <class T>
rt::Awaitable<Result<T>> CloudClient::call_as(std::string method, std::string path,
                                              std::optional<json::Value> body) const {
  // There is no way round for an empty body as in call: the text goes to the reader whatever it
  // holds, so routes that may answer with nothing belong with call.
  auto text = co_await send(std::move(method), std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto read = json::read<T>(std::string_view(*text));
  if (!read) co_return fail("Tessarin Cloud sent an unreadable answer: " + read.error().message());
  co_return std::move(*read);
}

// Like most methods below, this is no coroutine: it hands back the awaitable of call_as. Paths and
// bodies are built before it returns, so views passed to such methods need not live longer than
// the call itself.
rt::Awaitable<Result<api::CloudStatus>> CloudClient::status() const {
  return call_as<api::CloudStatus>("GET", "/cloud");
}
rt::Awaitable<Result<api::CloudStatus>> CloudClient::enable() const {
  return call_as<api::CloudStatus>("POST", "/cloud/enable");
}
rt::Awaitable<Result<api::CloudStatus>> CloudClient::remove() const {
  return call_as<api::CloudStatus>("DELETE", "/cloud");
}
rt::Awaitable<Result<api::CloudSessions>> CloudClient::sessions() const {
  return call_as<api::CloudSessions>("GET", "/cloud/sessions");
}
rt::Awaitable<Result<api::CloudSession>> CloudClient::sleep_session(std::string_view chat_id) const {
  return call_as<api::CloudSession>("POST", "/cloud/sessions/" + rpc::percent_encode(chat_id) + "/sleep");
}
rt::Awaitable<Result<api::CloudSession>> CloudClient::wake_session(std::string_view chat_id) const {
  return call_as<api::CloudSession>("POST", "/cloud/sessions/" + rpc::percent_encode(chat_id) + "/wake");
}
rt::Awaitable<Result<api::CloudSession>> CloudClient::delete_session(std::string_view chat_id) const {
  return call_as<api::CloudSession>("DELETE", "/cloud/sessions/" + rpc::percent_encode(chat_id));
}
rt::Awaitable<Result<api::CloudUsage>> CloudClient::usage(const api::UsageParams& period) const {
  std::string query;
  // The first value present gets "?" and the next one "&": both dates give "?from=A&to=B", only
  // the second gives "?to=B", and none leaves the path bare.
  auto add = [&query](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    query += query.empty() ? "?" : "&";
    query += std::string(key) + "=" + rpc::percent_encode(*v);
  };
  add("from", period.from);
  add("to", period.to);
  return call_as<api::CloudUsage>("GET", "/cloud/usage" + query);
}

rt::Awaitable<Result<api::BillingStatus>> CloudClient::billing() const {
  return call_as<api::BillingStatus>("GET", "/billing");
}
rt::Awaitable<Result<api::BillingLink>> CloudClient::checkout(const api::CheckoutParams& order) const {
  return call_as<api::BillingLink>("POST", "/billing/checkout", json::to_value(order));
}
rt::Awaitable<Result<api::BillingLink>> CloudClient::portal() const {
  return call_as<api::BillingLink>("POST", "/billing/portal");
}

rt::Awaitable<Result<api::VaultStatus>> CloudClient::vault() const {
  return call_as<api::VaultStatus>("GET", "/vault");
}
rt::Awaitable<Result<api::VaultStatus>> CloudClient::put_api_key(api::CredentialProvider provider, std::string key,
                                                                 std::vector<std::string> devices) const {
  auto body = devices_body(std::move(devices));
  // Adds the key beside the device list, so both travel in one request.
  body.as_object().set("key", json::Value(std::move(key)));
  return call_as<api::VaultStatus>("PUT", "/vault/keys/" + rpc::percent_encode(provider_name(provider)),
                                   std::move(body));
}
rt::Awaitable<Result<api::VaultStatus>> CloudClient::authorize(api::CredentialProvider provider,
                                                               std::vector<std::string> devices) const {
  // Sends only the device list; no key or login goes along.
  return call_as<api::VaultStatus>("PUT", "/vault/connections/" + rpc::percent_encode(provider_name(provider)) + "/devices",
                                   devices_body(std::move(devices)));
}
rt::Awaitable<Result<api::VaultStatus>> CloudClient::disconnect(api::CredentialProvider provider) const {
  return call_as<api::VaultStatus>("DELETE", "/vault/connections/" + rpc::percent_encode(provider_name(provider)));
}
rt::Awaitable<Result<api::VaultStatus>> CloudClient::revoke_device(std::string_view device_id) const {
  return call_as<api::VaultStatus>("DELETE", "/vault/devices/" + rpc::percent_encode(device_id));
}
rt::Awaitable<Result<api::VaultStatus>> CloudClient::store_login(api::CredentialProvider provider, json::Value login,
                                                                 std::vector<std::string> devices) const {
  auto body = devices_body(std::move(devices));
  body.as_object().set("login", std::move(login));
  return call_as<api::VaultStatus>("POST", "/vault/logins/" + rpc::percent_encode(provider_name(provider)),
                                   std::move(body));
}

rt::Awaitable<Result<api::GithubDeviceFlow>> CloudClient::github_connect_start(std::vector<std::string> devices) const {
  return call_as<api::GithubDeviceFlow>("POST", "/github/device-flows", devices_body(std::move(devices)));
}
rt::Awaitable<Result<api::GithubConnectProgress>> CloudClient::github_connect_poll(std::string_view flow_id) const {
  return call_as<api::GithubConnectProgress>("GET", "/github/device-flows/" + rpc::percent_encode(flow_id));
}
rt::Awaitable<Result<std::vector<api::GithubRepo>>> CloudClient::list_github_repos(
    std::optional<std::string> query) const {
  std::string path = "/github/repos";
  // No query leaves the parameter out, while an empty one is still sent as "?query=".
  if (query) path += "?query=" + rpc::percent_encode(*query);
  std::string method = "GET";
  auto reply = co_await call_as<api::GithubReposReply>(std::move(method), std::move(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->repos);
}

namespace {
// Exists so that the reader has a type for the object around the list; list_branches passes on
// just the list.
struct BranchesReply {
  std::vector<api::BranchEntry> branches;
};
TESSARIN_JSON_RECORD(BranchesReply, "BranchesReply", (branches, "branches", required));
}  // namespace

rt::Awaitable<Result<std::vector<api::BranchEntry>>> CloudClient::list_branches(std::string_view repo) const {
  std::string method = "GET";
  // This method is a coroutine and reads repo when its body runs, so the caller's text must still
  // be alive then.
  std::string path = "/github/branches?repo=" + rpc::percent_encode(repo);
  auto reply = co_await call_as<BranchesReply>(std::move(method), std::move(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->branches);
}

rt::Awaitable<Result<StartedSession>> CloudClient::start_session(const StartSessionRequest& request) const {
  // The request is turned into JSON before this returns, so the awaitable keeps no reference to
  // it.
  return call_as<StartedSession>("POST", "/cloud/sessions", json::to_value(request));
}
rt::Awaitable<Result<void>> CloudClient::delete_chat_machine(std::string_view chat_id) const {
  std::string method = "DELETE";
  std::string path = "/cloud/machines/" + rpc::percent_encode(chat_id);
  // Uses call and drops the value, so an empty answer counts as done. An answer with text must
  // still be valid JSON, or the deletion is reported as failed.
  auto done = co_await call(std::move(method), std::move(path));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>{};
}

rt::Awaitable<Result<json::Value>> CloudClient::harnesses() const { return call("GET", "/cloud/harnesses"); }
rt::Awaitable<Result<json::Value>> CloudClient::agent_account_call(std::string_view method, json::Value params) const {
  // Here method is the last path segment, not the HTTP verb, which is POST for each of these
  // calls.
  return call("POST", "/cloud/agent-accounts/" + rpc::percent_encode(method), std::move(params));
}

}  // namespace tessarin::engine::cloud
