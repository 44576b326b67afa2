// The terminal arms: OpenTerminal, WriteTerminal, ResizeTerminal,
// CloseTerminal and SubscribeTerminal over the engine's `Terminals`.
//
// Registered once at assembly; the arms are safe to call concurrently.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::terminals {

struct TerminalServices {
  std::shared_ptr<Terminals> terminals;
  // The registry's rows (the chat's and the canvas space's folder); without
  // it a terminal opens in `cwd` or the home folder and is tied to no chat.
  std::shared_ptr<workspace::WorkspaceHost> registry;
  // The scratch folder and the home folder behind "~".
  std::shared_ptr<repos::RepoContext> repos;
};

Result<void> register_terminal_methods(dispatch::MethodTableBuilder& table, TerminalServices services);

}  // namespace tessarin::engine::terminals
