// The slash commands of an ACP agent, known only once it runs: a throw-away
// child is started, `initialize` and `session/new` are sent, and the
// commands come from the replies or from the "available_commands_update"
// that follows within a short grace; the child is shut down in every case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/acp/agents.hpp"

namespace tessarin::harness::acp {

inline constexpr auto command_grace = std::chrono::seconds(2);

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> spawn_and_initialize(
    const AcpAgent& agent, std::optional<std::string> cwd, env::Environment env, const rt::Clock& clock,
    executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::acp
