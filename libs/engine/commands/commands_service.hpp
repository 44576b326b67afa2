// The chat command handler's declaration in the service graph: builds
// `commands::ChatCommands` over the document host and the session runtime
// and binds it into the host's session-table link, from which point the
// chats' commands are carried out; registers the chat command arms (runs,
// titles, agents, listings, limit resumes).
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::commands {

graph::ServiceDecl commands_service();

}  // namespace tessarin::engine::commands
