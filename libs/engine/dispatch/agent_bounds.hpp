// How far an agent's calls reach. A call whose `agentOrigin` names a chat
// was made by that chat's agent (through its MCP bridge); the rows whose
// `mesh` column marks agent-started work (a chat created, a message, a
// steer or a session command put into a chat) are bounded by that chat:
// a chat it creates works in a folder within its reach and gets no wider
// sandbox than its own, and it puts no work into a chat with a wider
// sandbox. What those bounds are is the registry's owner's to judge
// (`AgentBounds`); the gate here only finds what a call asks for.
//
// Implementations are shared by all calls and do their own locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/mutate/mutate_params.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/run_request.hpp"
#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

// The agent that made a call: its chat, and its device once the call's
// origin has been stamped.
struct AgentChat {
  std::string chat_id;
  std::string device_id;
};

class AgentBounds {
public:
  virtual ~AgentBounds() = default;
  // The refusal of the chat `child` that the agent creates; none when it
  // may. May look at the file system (on the blocking pool).
  virtual rt::Awaitable<std::optional<std::string>> child_refusal(AgentChat caller, api::CreateChat child) const = 0;
  // The refusal of work the agent puts into the chat `chat_id`; `run` is
  // the sandbox a run asks for (none for a message or another command).
  // A short read that never waits.
  virtual std::optional<std::string> work_refusal(const AgentChat& caller, std::string_view chat_id,
                                                  std::optional<doc::SandboxMode> run) const = 0;
};

// The refusal of a call that reaches beyond its agent's chat; none for a
// call no agent made (no text `agentOrigin.chatId`), a row that starts no
// agent work, or params the arm will refuse anyway. Runs after the origin
// is stamped.
rt::Awaitable<std::optional<std::string>> check_agent_bounds(const Call& call, const AgentBounds* bounds);

}  // namespace tessarin::engine::dispatch
