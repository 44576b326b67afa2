// The agent accounts' declaration in the service graph: `AgentAccounts`
// over the live login locations of the engine's environment, and its arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::agent_accounts {

graph::ServiceDecl agent_accounts_service();

}  // namespace tessarin::engine::agent_accounts
