// The table of agent adapters in the service graph (`harness::HarnessRegistry`),
// over the user's harness preferences: which kinds this engine runs, and
// which it can install. Also the engine's one cache of program versions
// (`harness::executable::ExecutableCache`), shared by every program search so
// that an install's forget reaches them all.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::agent_updates {

graph::ServiceDecl harnesses_service();

}  // namespace tessarin::engine::agent_updates
