// The exchange that opens every ACP conversation: `initialize`, then
// `session/load`, `session/resume` or `session/new` (with one
// `authenticate` in between when the agent asks for a sign-in it can run
// itself), then the chat's configuration applied to the new session.
//
// Runs inside one task, which lends it the client's incoming receiver; the
// caller races it with its own time limit, the child's exit, its stop and
// the agent's sign-in signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/session.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::acp {

json::Object initialize_params(HarnessKind kind);
const json::Array* find_available_commands(const json::Value& value, std::uint8_t depth);
json::Object session_params(const SessionStart& start);

struct HandshakeOutcome {
  std::string session_id;
  std::vector<doc::SlashCommand> commands;
  bool steering_supported = false;
  bool image_prompts = false;
  json::Value config;
};
// The agent asked for a sign-in the chat cannot give.
struct SignInNeeded {};
using HandshakeResult = std::variant<HandshakeOutcome, HarnessError, SignInNeeded>;

struct HandshakeInput {
  JsonRpcClient client;
  // A copy: the handshake may still unwind after its caller gave up on it.
  AcpAgent agent;
  SessionStart start;
  rt::Sender<doc::AgentEvent> events;
  std::reference_wrapper<const rt::Clock> clock;
  // Devin runs: what the chat's model stands for in Devin's catalog.
  std::optional<DevinSelection> devin{};
};

rt::Awaitable<HandshakeResult> handshake(HandshakeInput input, rt::Receiver<JsonRpcIncoming>& incoming);

}  // namespace tessarin::harness::acp
