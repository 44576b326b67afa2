// OpenCode's sign-in to GitHub Copilot by device code (RFC 8628): GitHub
// gives a short code for the user to enter on its page, and the engine
// asks for the token every few seconds until the user approved, at most
// 600 seconds; the token is saved as OpenCode's "github-copilot" entry.
#pragma once

#include <chrono>

#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::engine::agent_accounts {

class AgentSignIns;

inline constexpr std::chrono::seconds device_sign_in_limit{600};

rt::Awaitable<Result<api::AgentLoginStart>> start_github_device_sign_in(AgentSignIns& sign_ins);

}  // namespace tessarin::engine::agent_accounts
