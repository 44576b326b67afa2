#include "engine/commands/commands_service.hpp"

#include "engine/commands/chat_commands.hpp"
#include "engine/sessions/queue_probe.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::commands {

graph::ServiceDecl commands_service() {
  return {.name = "chat commands",
          .needs = {graph::handle<dochost::DocHost>(), graph::handle<sessions::Sessions>(),
                    graph::handle<sessions::TurnPreparation>(), graph::handle<dochost::SessionPort>()},
          // The chats' commands are carried out from here on: the host's
          // session port is served with the handler and the session
          // runtime's probe.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto host = scope.need<dochost::DocHost>();
            auto port = scope.need<dochost::SessionPort>();
            if (!host || !port) return {};
            auto sessions = scope.need<sessions::Sessions>();
            auto turns = scope.need<sessions::TurnPreparation>();
            port->serve({.commands = turns ? ChatCommands::create({.host = host, .sessions = sessions, .turns = turns})
                                           : nullptr,
                         .probe = sessions ? sessions::queue_probe(sessions) : nullptr});
            return {};
          }};
}

}  // namespace tessarin::engine::commands
