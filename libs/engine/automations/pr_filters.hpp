// The pull-request filters of preflights and pull-request triggers: the
// compared texts of each field, "@me" for the signed-in GitHub user, and
// the six operators (regular expressions through RE2).
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "api/automations/automation.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::automations {

// True when the pull request matches every filter (an empty list matches).
bool pr_matches_filters(std::span<const api::automations::Filter> filters, const PullRequestInfo& pull,
                        const std::optional<std::string>& login);

}  // namespace tessarin::engine::automations
