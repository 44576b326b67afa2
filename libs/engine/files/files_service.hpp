// The workspace files' declaration in the service graph: opens
// `files::WorkspaceFiles` over the registry and this device's checkouts,
// provides it and the targets its requests resolve (`files::TargetContext`,
// shared with search and the chat listings), and registers the file arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::files {

graph::ServiceDecl files_service();

}  // namespace tessarin::engine::files
