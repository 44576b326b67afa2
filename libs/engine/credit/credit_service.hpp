// Commit credit's declaration in the service graph: provides the setting
// (`credit::CommitCredit`) and the gate every agent run passes
// (`credit::RunGate`), and registers the commit-credit arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::credit {

graph::ServiceDecl credit_service();

}  // namespace tessarin::engine::credit
