// The RPC arms of the agent accounts: ListAgentAccounts,
// ActivateAgentAccount and ForgetAgentAccount, each answering with the
// account list (after the change, for the last two).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::agent_accounts {

Result<void> register_agent_account_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<AgentAccounts> accounts);

}  // namespace tessarin::engine::agent_accounts
