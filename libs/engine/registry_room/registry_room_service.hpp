// The registry room's declaration: with a sync service configured and an
// organisation, the account's registry replica joins its room.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::registry_room {

graph::ServiceDecl registry_room_service();

}  // namespace tessarin::engine::registry_room
