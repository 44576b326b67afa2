// The checkout diffs' declaration in the service graph: opens
// `diffs::DiffSync` (the diffs of the chats hosted here and their live
// watches), binds the snapshot taken as each turn starts into the session
// runtime's turn hook, tells it of fetches, and registers the diff arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::diffs {

graph::ServiceDecl diffs_service();

}  // namespace tessarin::engine::diffs
