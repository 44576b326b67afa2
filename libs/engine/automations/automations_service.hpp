// The automations domain's declaration: the automation host over the data
// folder and this device's spaces, and the automations family of methods.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::automations {

graph::ServiceDecl automations_service();

}  // namespace tessarin::engine::automations
