// The chat rooms' declaration in the service graph: with a cloud link the
// open chats sync through their rooms, following the sign-in; without one
// nothing starts.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::chat_rooms {

graph::ServiceDecl chat_rooms_service();

}  // namespace tessarin::engine::chat_rooms
