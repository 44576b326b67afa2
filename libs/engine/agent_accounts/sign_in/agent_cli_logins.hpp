// The sign-ins of Grok, Hermes and Cursor by their own programs in a
// private home: `grok login --device-auth` (its login read from the home's
// "auth.json"), `hermes auth add <provider> --type oauth --no-browser`
// (success is its zero exit; it writes the login into the live Hermes
// home) and the Cursor shim's login mode (its "auth-url" event, then the
// store file in the home).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

// The sites each program's sign-in URL may point at.
inline constexpr std::string_view grok_sign_in_domains[] = {"x.ai", "grok.com"};
inline constexpr std::string_view hermes_sign_in_domains[] = {"nousresearch.com", "openai.com"};
inline constexpr std::string_view cursor_sign_in_domains[] = {"cursor.com", "cursor.sh"};

std::optional<std::string> grok_login_url(std::string_view output);
std::optional<std::string> hermes_login_url(std::string_view output);
// The "url" of the shim's "auth-url" event, when an https address on
// Cursor's sites.
std::optional<std::string> cursor_login_url(std::string_view output);

rt::Awaitable<Result<api::AgentLoginStart>> start_grok_login(AgentSignIns& sign_ins,
                                                             std::optional<std::string> requester_device_id);
rt::Awaitable<Result<api::AgentLoginStart>> start_hermes_login(AgentSignIns& sign_ins, std::string provider);
rt::Awaitable<Result<api::AgentLoginStart>> start_cursor_login(AgentSignIns& sign_ins);

}  // namespace tessarin::engine::agent_accounts
