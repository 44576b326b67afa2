#include "engine/dispatch/agent_bounds.hpp"

#include "base/json/codec.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::dispatch {

namespace {

// What the bounds read of a call besides its route, read the way the route
// is (only these members, each of its type): the agent's chat, and the
// sandbox a run command asks for.
struct OriginChat {
  std::optional<std::string> chat_id;
};
TESSARIN_JSON_RECORD(OriginChat, "OriginChat", (chat_id, "chatId", optional));

struct RunSandbox {
  std::optional<doc::SandboxMode> sandbox;
};
TESSARIN_JSON_RECORD(RunSandbox, "RunSandbox", (sandbox, "sandbox", optional));

struct CommandRun {
  std::optional<RunSandbox> request;
};
TESSARIN_JSON_RECORD(CommandRun, "CommandRun", (request, "request", optional));

struct AgentWork {
  std::optional<OriginChat> agent_origin;
  std::optional<CommandRun> command;
};
TESSARIN_JSON_RECORD(AgentWork, "AgentWork",
  (agent_origin, "agentOrigin", optional),
  (command, "command", optional));

}  // namespace

rt::Awaitable<std::optional<std::string>> check_agent_bounds(const Call& call, const AgentBounds* bounds) {
  if (!bounds || !call.method || call.method->mesh == api::MeshCheck::None) co_return std::nullopt;
  const auto& route = call.route;
  if (!route.agent_origin) co_return std::nullopt;
  const auto work = api::read_route_record<AgentWork>(call.params);
  if (!work.agent_origin || !work.agent_origin->chat_id) co_return std::nullopt;
  AgentChat caller{*work.agent_origin->chat_id, route.agent_origin->device_id.value_or("")};

  if (call.method->mesh == api::MeshCheck::CreateChat) {
    if (route.op != api::RoutedOp::CreateChat) co_return std::nullopt;
    auto params = json::read<api::MutateParams>(call.params);
    if (!params) co_return std::nullopt;
    auto* child = std::get_if<api::CreateChat>(&*params);
    if (!child) co_return std::nullopt;
    co_return co_await bounds->child_refusal(std::move(caller), std::move(*child));
  }
  // A message, a steer or a session command of any kind put into a chat.
  if (!route.chat_id) co_return std::nullopt;
  std::optional<doc::SandboxMode> run;
  if (work.command && work.command->request) run = work.command->request->sandbox;
  co_return bounds->work_refusal(caller, *route.chat_id, run);
}

}  // namespace tessarin::engine::dispatch
