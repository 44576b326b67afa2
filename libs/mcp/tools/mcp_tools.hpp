// The bridge's server state and the tool-call dispatcher. `McpTools` holds
// what every handler shares: the engine link (the only road to the engine)
// and the handlers' own members. `call_tool` runs the handler of a name's
// catalogue row.
//
// One McpTools per bridge process, shared by every request task; it is read
// only, and its members guard their own mutable parts. Handlers run in the
// request's task, with no deadline from the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "mcp/catalogue/tool_definition.hpp"
#include "mcp/link/engine_link.hpp"
#include "mcp/tools/pending_turns.hpp"

namespace tessarin::mcp {

class McpProxy;

struct McpTools {
  McpTools(std::shared_ptr<EngineLink> link, env::Environment env) : link(std::move(link)), env(std::move(env)) {}
  McpTools(const McpTools&) = delete;
  McpTools& operator=(const McpTools&) = delete;

  std::shared_ptr<EngineLink> link;
  // Read anew whenever a setting of the environment is asked (the automation flag).
  env::Environment env;
  // The baselines sends leave for later waits.
  PendingTurns pending_turns;
  // An automation run's own tool servers; none outside a run's chat.
  std::shared_ptr<McpProxy> proxy;
};

// True when TESSARIN_AUTOMATION_RUN is set and not empty (any bytes).
bool automation_run_from_env(const env::Environment& env);

// Runs the handler of `name`'s row of the catalogue; "unknown tool: <name>"
// when no row has that name.
rt::Awaitable<ToolOutcome> call_tool(McpTools& tools, std::string name, json::Value arguments);

// The chat id, or the error `message` when the bridge has none.
Result<std::string> require(const std::optional<std::string>& value, std::string_view message);

}  // namespace tessarin::mcp
