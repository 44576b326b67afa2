// simulator_list, simulator_open, simulator_screenshot and simulator_close:
// one engine call each, always marked as an agent's, so the engine answers
// only while the user has the hub on and agent access allowed. Engine
// failures reach the agent unchanged.
#include <array>

#include "api/simulators/simulator_forms.hpp"
#include "base/json/codec.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace simulators {

// {platform, id, agent: true}, or the tool's refusal; `platform` is checked first.
Result<json::Object> device_params(const json::Value& arguments) {
  const json::Value* platform = arguments.is_object() ? arguments.find("platform") : nullptr;
  if (!platform || !platform->is_string()) return fail("platform is required: ios or android");
  const json::Value* id = arguments.find("id");
  if (!id || !id->is_string()) return fail("id is required: an id or name from simulator_list");
  json::Object params;
  params.set("platform", *platform);
  params.set("id", *id);
  params.set("agent", json::Value(true));
  return params;
}

}  // namespace simulators

namespace {

rt::Awaitable<ToolOutcome> engine_call(McpTools& tools, api::Method method, json::Object params) {
  json::Value value(std::move(params));
  auto reply = co_await tools.link->call(method, std::move(value));
  if (!reply) co_return fail(reply.error().message());
  co_return std::move(*reply);
}

rt::Awaitable<ToolOutcome> simulator_tool(McpTools& tools, std::string name, json::Value arguments) {
  if (name == "simulator_list") {
    json::Object params;
    params.set("agent", json::Value(true));
    co_return co_await engine_call(tools, api::Method::RefreshSimulators, std::move(params));
  }
  auto params = simulators::device_params(arguments);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (name == "simulator_open") {
    const auto& chat = tools.link->chat_id();
    params->set("caller", chat ? json::Value(*chat) : json::Value(nullptr));
    co_return co_await engine_call(tools, api::Method::OpenSimulator, std::move(*params));
  }
  if (name == "simulator_screenshot") {
    json::Value sent(std::move(*params));
    auto shot = co_await tools.link->call<api::simulators::SimulatorScreenshotReply>(api::Method::SimulatorScreenshot,
                                                                                     std::move(sent));
    if (!shot) co_return fail(shot.error().message());
    json::Object out;
    out.set("_mcpImage", json::to_value(shot->image));
    co_return json::Value(std::move(out));
  }
  auto reply = co_await engine_call(tools, api::Method::ShutdownSimulator, std::move(*params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::Object out;
  out.set("closed", json::Value(true));
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

const ToolHandler simulators = &mcp::simulator_tool;

}  // namespace handlers

}  // namespace tessarin::mcp
