// The rows that list_pull_requests returns: the links of the caller's own
// chat, in the engine's order, less the dismissed ones.
//
// A pure function.
#pragma once

#include <string_view>
#include <vector>

#include "api/replies/sidebar_preferences_state.hpp"
#include "base/json/value.hpp"

namespace tessarin::mcp {

// [{"url", "source", "state" (null without a summary), "title" (likewise)}].
json::Value pull_request_entries(const std::vector<api::SessionPullRequest>& links, std::string_view chat_id);

}  // namespace tessarin::mcp
