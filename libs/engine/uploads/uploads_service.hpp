// The uploads' declaration in the service graph: the upload store (this
// profile's folder, with the legacy uploads folder of this account), the
// chat document host's resolver of pending references, and the upload arms.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::uploads {

graph::ServiceDecl uploads_service();
// The judge of what a chat's agent reads back from the store
// (`dispatch::AttachmentBounds`): it reads the chats' documents, so it
// opens after the document host, which the store opens before.
graph::ServiceDecl attachment_bounds_service();

}  // namespace tessarin::engine::uploads
