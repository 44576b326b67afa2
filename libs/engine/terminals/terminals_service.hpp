// The terminals domain's declaration: provides `Terminals` and, for the
// project actions of the repository and chat-command domains, the
// `repos::SetupTerminals` that runs them; registers the terminal arms; at
// stop closes every terminal (their shells get SIGHUP) and ends their tasks.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::terminals {

graph::ServiceDecl terminals_service();
// The session activity tracker: every 10 s the chats' terminal activity into
// their session records (opens after the session table).
graph::ServiceDecl terminal_activity_service();

}  // namespace tessarin::engine::terminals
