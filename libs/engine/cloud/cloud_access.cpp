#include "engine/cloud/cloud_access.hpp"

#include "base/text/unicode.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/token_source.hpp"

namespace tessarin::engine::cloud {

std::optional<std::string> CloudAccess::org_id() const {
  if (options_.scope == api::WorkspaceScope::Local || options_.edge_url.empty() || !options_.http) return std::nullopt;
  std::string org = options_.profile_org_id;
  if (options_.auth && !options_.auth->uses_fixed_token()) {
    auto session = options_.auth->current_session();
    if (!session || !session->org_id) return std::nullopt;
    org = *session->org_id;
  }
  if (text::trim(org).empty()) return std::nullopt;
  return org;
}

std::optional<CloudClient> CloudAccess::client() const {
  auto org = org_id();
  if (!org || !options_.auth) return std::nullopt;
  auto source = std::make_shared<auth::AuthTokenSource>(options_.auth);
  TokenSource token = [source]() -> rt::Awaitable<Result<std::string>> {
    auto t = co_await source->token();
    if (!t) co_return fail(t.error().text());
    co_return std::move(*t);
  };
  return CloudClient(CloudClientConfig{.org_id = std::move(*org),
                                       .base_url = options_.edge_url,
                                       .http = options_.http,
                                       .token = std::move(token)});
}

}  // namespace tessarin::engine::cloud
