// Workspace search's declaration in the service graph: opens the host of
// the search indexes (`search::WorkspaceSearchHost`) following the shared
// file watch, and registers the search arms over the workspace files'
// targets.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::search {

graph::ServiceDecl search_service();

}  // namespace tessarin::engine::search
