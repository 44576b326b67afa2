// The table of agent adapters in the service graph (`harness::HarnessRegistry`),
// over the user's harness preferences: which kinds this engine runs, and
// which it can install.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::agent_updates {

graph::ServiceDecl harnesses_service();

}  // namespace tessarin::engine::agent_updates
