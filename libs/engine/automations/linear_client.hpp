// Linear for automations: the one GraphQL call (a POST to the API's
// /graphql with the Authorization header, 30 s), the issue record of the
// new-issues query and the account label (the connected account's
// Authorization value is linear_oauth's, which refreshes the sign-in it
// needs). The API's address is a setting (TESSARIN_LINEAR_API_URL,
// https://api.linear.app by default); plain http is taken only for a
// loopback host. Keys and tokens never reach a log line or an error text.
//
// Coroutines without shared state; each call makes its own HTTP client.
#pragma once

#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/automations/automation_store.hpp"
#include "engine/automations/trigger_batch.hpp"

namespace tessarin::engine::automations {

inline constexpr std::string_view linear_integration = "linear";

struct LinearEndpoints {
  std::string api = "https://api.linear.app";
  // The request limits'.
  std::reference_wrapper<const rt::Clock> clock;
};

// From TESSARIN_LINEAR_API_URL (trailing "/" dropped), else the default.
LinearEndpoints linear_endpoints_from_env(const env::Environment& env, const rt::Clock& clock);

// The reply's `data` (null when it has none), or: "Linear didn't answer: ...",
// "Linear sent an unreadable reply: ...", "Linear: <first error>" or
// "Linear answered <status>".
rt::Awaitable<Result<json::Value>> linear_graphql(LinearEndpoints endpoints, std::string credential, std::string query,
                                                  json::Value variables);

std::string_view new_issues_query();
std::string_view teams_query();
// The node as an issue; none without an id or a valid createdAt.
std::optional<LinearIssueInfo> issue_from_node(const json::Value& node);
// The viewer's name, else e-mail, else "Linear".
std::string account_label_of(const json::Value& data);
rt::Awaitable<Result<std::string>> linear_account_label(LinearEndpoints endpoints, std::string credential);

}  // namespace tessarin::engine::automations
