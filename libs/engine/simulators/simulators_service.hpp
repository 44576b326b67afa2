// The simulators domain's declaration: it makes the one simulator service
// of the engine (nothing starts until simulators are used) and registers
// the seven simulator methods. Its stop ends the device hub and every task
// of the service, so no hub outlives the engine.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::simulators {

graph::ServiceDecl simulators_service();

}  // namespace tessarin::engine::simulators
