// The chat command handler's declaration in the service graph: builds
// `commands::ChatCommands` over the document host and the session runtime
// and binds it into the host's session-table link, from which point the
// chats' commands are carried out. The commands reach it through the
// chats' documents, not through arms of its own.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::commands {

graph::ServiceDecl commands_service();

}  // namespace tessarin::engine::commands
