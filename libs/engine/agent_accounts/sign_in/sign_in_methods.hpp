// The RPC arms of the agent sign-ins: StartAgentLogin, PollAgentLogin,
// CancelAgentLogin (always {"ok": true}), CompleteAgentLogin (the account
// list) and RelayAgentLoginCallback.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::agent_accounts {

Result<void> register_sign_in_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AgentSignIns> sign_ins);

}  // namespace tessarin::engine::agent_accounts
