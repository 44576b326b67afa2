// Which catalogue entries a bridge offers, by each row's audience: without
// a chat id the tools that act on the agent's own chat are hidden, and the
// automation-run tools are offered only with a chat id in an automation
// run. A hidden tool is answered like one that does not exist.
//
// Pure functions of their inputs (the environment is read at each call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "mcp/catalogue/tool_definition.hpp"

namespace tessarin::mcp::jsonrpc {

// The catalogue less the hidden entries, in catalogue order: copies of the
// entries of the catalogue built once per process.
std::vector<ToolDefinition> visible_tools(const std::optional<std::string>& chat_id, const env::Environment& env);
// Whether `name` (exactly) is among visible_tools.
bool is_visible_tool(const std::optional<std::string>& chat_id, const env::Environment& env, std::string_view name);
// The tools/list entries: {"name", "description", "inputSchema"} each.
json::Value tool_list_json(std::vector<ToolDefinition> tools);

}  // namespace tessarin::mcp::jsonrpc
