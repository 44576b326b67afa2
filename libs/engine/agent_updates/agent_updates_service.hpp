// The agent-update domain's declaration in the service graph: the update
// service over the harness registry and its methods, with the catalogue's
// `SetHarnessEnabled` and `ListModels`.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::agent_updates {

graph::ServiceDecl agent_updates_service();

}  // namespace tessarin::engine::agent_updates
