#include "engine/auth/provider_client.hpp"

#include <boost/url/url.hpp>

#include "base/json/codec.hpp"
#include "base/oauth/token_exchange.hpp"

namespace tessarin::engine::auth {

namespace {

struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in;
  AuthUser user;
  std::optional<std::string> organization_id;
};
TESSARIN_JSON_RECORD(TokenReply, "TokenReply", (access_token, "access_token", required),
                     (refresh_token, "refresh_token", required), (expires_in, "expires_in", optional),
                     (user, "user", required), (organization_id, "organization_id", optional));

struct CreateOrgBody {
  std::string name;
};
TESSARIN_JSON_RECORD(CreateOrgBody, "CreateOrgBody", (name, "name", required));

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ServiceError unreachable(std::string what) { return ServiceError{false, 0, std::move(what)}; }

// A status outside 200-299; a refusal (400-499) means the code or token is
// no good, or the account may not do this.
ServiceError status_failure(const std::string& what, long status) {
  const std::string http = " (HTTP " + std::to_string(status) + ")";
  if (status >= 300 && status < 400) return ServiceError{false, status, what + " answered with a redirect" + http};
  if (status >= 400 && status < 500) return ServiceError{true, status, what + " refused the request" + http};
  return ServiceError{false, status, what + " failed" + http};
}

// One JSON exchange. Only the status reaches an error text: the service's
// own answer may echo what was sent.
rt::Awaitable<ServiceResult<std::string>> exchange(const ServiceEndpoints& at, std::string what, std::string method,
                                                   std::string url, std::optional<std::string> bearer,
                                                   std::optional<std::string> body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {"Accept: application/json"};
  if (body) {
    req.headers.push_back("Content-Type: application/json");
    req.body = std::move(*body);
  }
  req.bearer = std::move(bearer);
  req.follow_redirects = false;
  req.timeout = at.timeout;
  req.connect_timeout = std::min(at.timeout, std::chrono::milliseconds(10'000));
  req.max_body = 1024 * 1024;
  auto response = co_await at.http->request(std::move(req));
  if (!response) co_return std::unexpected(unreachable("could not reach " + what + ": " + response.error().message()));
  const long status = response->status;
  if (status < 200 || status >= 300) co_return std::unexpected(status_failure(what, status));
  co_return std::move(response->body);
}

template <class T>
ServiceResult<T> read_reply(const std::string& what, const std::string& body) {
  auto value = json::read<T>(std::string_view(body));
  if (!value) return std::unexpected(unreachable(what + " answered an unreadable reply"));
  return std::move(*value);
}

ServiceResult<TokenGrant> to_grant(const std::string& what, const json::Value& body) {
  auto reply = json::read<TokenReply>(body);
  if (!reply) return std::unexpected(unreachable(what + " answered an unreadable reply"));
  if (reply->access_token.empty() || reply->refresh_token.empty() || reply->user.id.empty())
    return std::unexpected(unreachable(what + " answered without tokens"));
  TokenGrant grant;
  grant.access_token = std::move(reply->access_token);
  grant.refresh_token = std::move(reply->refresh_token);
  // A lifetime that is missing or makes no sense counts as five minutes.
  if (reply->expires_in && *reply->expires_in > 0 && *reply->expires_in < 365LL * 24 * 3600)
    grant.expires_in = std::chrono::seconds(*reply->expires_in);
  grant.user = std::move(reply->user);
  if (reply->organization_id && !reply->organization_id->empty()) grant.org_id = std::move(reply->organization_id);
  return grant;
}

const std::string provider = "the sign-in service";
const std::string edge = "the Tessarin edge";

std::string token_url(const ServiceEndpoints& at) { return trimmed_base(at.api_base) + "/user_management/authenticate"; }

// A token reply that lacks a token does not read as this service's reply.
oauth::TokenErrorTexts token_texts() {
  const std::string unreadable = provider + " answered an unreadable reply";
  return {.unreachable = [](std::string_view error) { return "could not reach " + provider + ": " + std::string(error); },
          .refused = [](long status) { return status_failure(provider, status).text; },
          .unreadable = [unreadable](std::string_view) { return unreadable; },
          .no_tokens = [unreadable](long, const json::Value&) { return unreadable; }};
}

rt::Awaitable<ServiceResult<TokenGrant>> token_grant(const ServiceEndpoints& at, oauth::TokenRequest request) {
  auto texts = token_texts();
  auto reply = co_await oauth::request_tokens(*at.http, std::move(request), std::move(texts));
  if (!reply) {
    const auto& e = reply.error();
    if (e.kind == oauth::TokenFailure::refused) co_return std::unexpected(status_failure(provider, e.status));
    co_return std::unexpected(unreachable(e.text));
  }
  co_return to_grant(provider, reply->body);
}

}  // namespace

std::string authorize_url(const ServiceEndpoints& at, const std::string& redirect_uri, const std::string& state,
                          const std::string& challenge) {
  boost::urls::url url(trimmed_base(at.api_base) + "/user_management/authorize");
  auto params = url.params();
  params.append({"client_id", at.client_id});
  params.append({"redirect_uri", redirect_uri});
  params.append({"response_type", "code"});
  params.append({"provider", "authkit"});
  params.append({"state", state});
  params.append({"code_challenge", challenge});
  params.append({"code_challenge_method", "S256"});
  return std::string(url.buffer());
}

rt::Awaitable<ServiceResult<TokenGrant>> exchange_code(const ServiceEndpoints& at, std::string code,
                                                        std::string verifier, std::string redirect_uri) {
  oauth::TokenRequest request{.url = token_url(at),
                              .fields = {{"grant_type", "authorization_code"},
                                         {"client_id", at.client_id},
                                         {"code", std::move(code)},
                                         {"code_verifier", std::move(verifier)},
                                         {"redirect_uri", std::move(redirect_uri)}},
                              .timeout = at.timeout};
  co_return co_await token_grant(at, std::move(request));
}

rt::Awaitable<ServiceResult<TokenGrant>> refresh_grant(const ServiceEndpoints& at, std::string refresh_token,
                                                        std::optional<std::string> org_id) {
  oauth::TokenRequest request{.url = token_url(at),
                              .fields = {{"grant_type", "refresh_token"},
                                         {"client_id", at.client_id},
                                         {"refresh_token", std::move(refresh_token)}},
                              .timeout = at.timeout};
  if (org_id) request.fields.emplace_back("organization_id", std::move(*org_id));
  co_return co_await token_grant(at, std::move(request));
}

rt::Awaitable<ServiceResult<std::vector<api::OrgSummary>>> list_orgs(const ServiceEndpoints& at,
                                                                      std::string access_token) {
  auto url = trimmed_base(at.edge_url) + "/v1/organizations";
  auto answer = co_await exchange(at, edge, "GET", std::move(url), std::move(access_token), std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_reply<std::vector<api::OrgSummary>>(edge, *answer);
}

rt::Awaitable<ServiceResult<api::OrgSummary>> create_org(const ServiceEndpoints& at, std::string access_token,
                                                         std::string name) {
  auto text = json::write(CreateOrgBody{std::move(name)});
  auto url = trimmed_base(at.edge_url) + "/v1/organizations";
  auto answer = co_await exchange(at, edge, "POST", std::move(url), std::move(access_token), std::move(text));
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_reply<api::OrgSummary>(edge, *answer);
}

}  // namespace tessarin::engine::auth
