// The engine proper's own steps in the service graph, over the profile's
// folders and state files: the profile folder, the engine's one HTTP
// client, the harness preferences and their file (converted from the older
// form at open) and the document store. They sit here, not in a domain,
// because they read what the engine proper owns (the profile, its state
// files and its error forms).
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine {

graph::ServiceDecl folders_service();
graph::ServiceDecl http_client_service();
graph::ServiceDecl harness_prefs_service();
graph::ServiceDecl docs_store_service();

}  // namespace tessarin::engine
