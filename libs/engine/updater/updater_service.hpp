// The self-update domain's declaration in the service graph: the Updater
// (built over the session table's activity, its task started with the
// engine's runtime and stopped with the engine) and its two arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::updater {

graph::ServiceDecl updater_service();

}  // namespace tessarin::engine::updater
