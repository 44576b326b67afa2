// The Cloud family's handler (the account's Cloud machine and sessions,
// usage, billing, the vault and the GitHub connection) and the Cloud
// branch listing. Every call reads the Cloud client afresh: signed out, it
// answers `dispatch::cloud_needs_sign_in`.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/cloud/cloud_logins.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/graph/late_link.hpp"

namespace tessarin::engine::cloud {

rt::Awaitable<dispatch::CallResult> handle_cloud_rpc(std::shared_ptr<const CloudAccess> access,
                                                     std::shared_ptr<const CloudLogins> logins,
                                                     const api::MethodInfo& method, json::Value params);

// `logins` is read at each call: the agent sign-ins bind it once open.
Result<void> register_cloud_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<const CloudAccess> access,
                                    std::shared_ptr<const graph::LateLink<CloudLogins>> logins);

inline constexpr std::string_view paste_key_first = "Paste an API key first.";
inline constexpr std::string_view key_has_spaces = "That doesn't look like an API key (it contains spaces).";
inline constexpr std::string_view checkout_expected = "Expected {kind: subscription, plan} or {kind: credits, packs}";

}  // namespace tessarin::engine::cloud
