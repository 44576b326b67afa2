// The ChatGPT sign-in of OpenCode (provider "openai") and Pi (provider
// "openai-codex"): OAuth with PKCE against OpenAI's sign-in service, the
// browser returning to a loopback listener on port 1455, the tokens saved
// as the agent's provider entry by the accounts rules. At most one such
// sign-in owns the port; each ends within 600 seconds.
#pragma once

#include <chrono>
#include <string>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

inline constexpr std::string_view chatgpt_scope = "openid profile email offline_access";
inline constexpr std::chrono::seconds chatgpt_sign_in_limit{600};

rt::Awaitable<Result<api::AgentLoginStart>> start_chatgpt_sign_in(AgentSignIns& sign_ins, proto::HarnessKind harness,
                                                                 std::string provider);

}  // namespace tessarin::engine::agent_accounts
