// The uploads' declaration in the service graph: the upload store (this
// profile's folder, with the legacy uploads folder of this account), the
// chat document host's resolver of pending references, and the upload arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::uploads {

graph::ServiceDecl uploads_service();

}  // namespace tessarin::engine::uploads
