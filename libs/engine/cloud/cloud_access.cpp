/*
 * Works out on each call whether the Cloud can be used; client() gives a client exactly when its
 * own org_id() call gives an id.
 */
#include "engine/cloud/cloud_access.hpp"

#include "base/text/unicode.hpp"

namespace tessarin::engine::cloud {

std::optional<std::string> CloudAccess::org_id() const {
  if (options_.scope == api::WorkspaceScope::Local || options_.edge_url.empty() || !options_.http) return std::nullopt;
  // client() relies on these checks when it copies the account's token function.
  if (!options_.account || !options_.account->org_id || !options_.account->token) return std::nullopt;
  auto org = options_.account->org_id();
  // Trimming serves the test only: the id is returned with its spaces.
  if (!org || text::trim(*org).empty()) return std::nullopt;
  return org;
}

std::optional<CloudClient> CloudAccess::client() const {
  auto org = org_id();
  if (!org) return std::nullopt;
  return CloudClient(CloudClientConfig{.org_id = std::move(*org),
                                       .base_url = options_.edge_url,
                                       .http = options_.http,
                                       .token = options_.account->token});
}

}  // namespace tessarin::engine::cloud
