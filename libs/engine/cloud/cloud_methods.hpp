// The Cloud methods, one arm each (the account's Cloud machine and
// sessions, usage, billing, the vault and the GitHub connection), and the
// Cloud branch listing. Every call reads the Cloud client afresh: signed
// out, it answers `dispatch::cloud_needs_sign_in` before its params are read.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/cloud/cloud_logins.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/graph/late_link.hpp"

namespace tessarin::engine::cloud {

// `logins` is read at each call: the agent sign-ins bind it once open.
Result<void> register_cloud_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<const CloudAccess> access,
                                    std::shared_ptr<const graph::LateLink<CloudLogins>> logins);

inline constexpr std::string_view paste_key_first = "Paste an API key first.";
inline constexpr std::string_view key_has_spaces = "That doesn't look like an API key (it contains spaces).";
inline constexpr std::string_view checkout_expected = "Expected {kind: subscription, plan} or {kind: credits, packs}";

}  // namespace tessarin::engine::cloud
