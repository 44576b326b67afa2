#include "engine/previews/coordinator_settings.hpp"

#include "engine/graph/cloud_link.hpp"
#include "engine/previews/remote_previews.hpp"

namespace tessarin::engine::previews {

std::optional<CoordinatorSettings> signed_in_coordinator_settings(
    const env::Environment& env, std::string edge_url, std::string profile_org,
    std::shared_ptr<rpc::device_room::AccessTokenSource> tokens,
    const std::shared_ptr<const dispatch::AccountSignIn>& sign_in) {
  if (edge_url.empty()) return std::nullopt;
  if (!sign_in || !tokens) return development_coordinator_settings(env, std::move(edge_url), std::move(profile_org));
  if (sign_in->uses_fixed_token()) {
    if (profile_org.empty()) return std::nullopt;
    if (!sign_in->is_cloud_runner()) {
      if (!graph::edge_token_usable(graph::edge_token_from(env))) return std::nullopt;
    }
    return CoordinatorSettings{.base_url = std::move(edge_url), .org_id = std::move(profile_org),
                               .token_source = std::move(tokens)};
  }
  auto current_org = [sign_in]() -> std::string { return sign_in->current_org(); };
  return CoordinatorSettings{.base_url = std::move(edge_url), .org_id = std::move(profile_org),
                             .token_source = std::move(tokens), .current_org = std::move(current_org)};
}

}  // namespace tessarin::engine::previews
