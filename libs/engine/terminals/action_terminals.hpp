// Project actions in the engine's terminals: the `repos::SetupTerminals`
// through which the repository domain (RunProjectAction, CreateWorktree's
// 80 x 24 setup action) and the chat commands (a run's new worktree, 120 x
// 32, tied to the chat) start them.
//
// Safe for concurrent use, as `Terminals` is; its calls start a shell, so
// they belong off the runtime's workers.
#pragma once

#include <memory>

#include "engine/repos/project_setup.hpp"
#include "engine/terminals/terminals.hpp"

namespace tessarin::engine::terminals {

std::shared_ptr<repos::SetupTerminals> action_terminals(std::shared_ptr<Terminals> terminals);

}  // namespace tessarin::engine::terminals
