// The chat rooms' declaration in the service graph: with a sync service
// configured (TESSARIN_EDGE_URL and a TESSARIN_EDGE_TOKEN that is not
// blank) the open chats sync through their rooms; without one nothing
// starts.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::chat_rooms {

graph::ServiceDecl chat_rooms_service();

}  // namespace tessarin::engine::chat_rooms
