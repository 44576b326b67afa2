// The engine's own Antigravity ACP server as an update target: whether an
// executable is the server the engine installed at the pinned version (its
// finished install, compared component by component), and the clean-up
// after an update, which removes the versions the pinned one superseded
// unless a running process still uses them.
//
// Plain file-system work: the check is short; the removal runs on the
// blocking pool.
#pragma once

#include <filesystem>

#include "base/env/environment.hpp"
#include "harness/acp/agents.hpp"

namespace tessarin::engine::agent_updates {

// `agent` is the Antigravity definition (tests give one with a digest).
bool is_engine_antigravity_server(const std::filesystem::path& executable, const env::Environment& env,
                                  const harness::acp::AcpAgent& agent = harness::acp::antigravity_agent());

// Logs "could not remove a superseded Antigravity server" for a version it
// cannot remove; never fails.
void remove_superseded_antigravity_servers(const env::Environment& env);

}  // namespace tessarin::engine::agent_updates
