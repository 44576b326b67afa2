// Source control's declaration in the service graph: provides
// `SourceControl` (the gh runner, the request cache, the board's disk cache
// in the data folder) and registers the change-request arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::source_control {

graph::ServiceDecl source_control_service();

}  // namespace tessarin::engine::source_control
