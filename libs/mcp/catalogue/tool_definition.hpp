// One tool of the bridge, declared once: the name agents call, the text they
// read to decide when to call it, the JSON schema of its arguments, the
// handler that answers it and who is offered it. tools/list, tools/call and
// the visibility rules all read this one row.
//
// A plain value; the catalogue is built once per process (catalogue::built).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::mcp {

struct McpTools;

// A tool's outcome: its result value, or the error whose chain the agent reads.
using ToolOutcome = Result<json::Value>;

// A tool's handler: it gets the tool name (tools of a family share one) and
// the arguments as the request sent them.
using ToolHandler = rt::Awaitable<ToolOutcome> (*)(McpTools& tools, std::string name, json::Value arguments);

// Who is offered a tool: every agent, an agent Tessarin launched in a chat,
// or the chat of an automation run. A tool not offered is answered like one
// that does not exist.
enum class Audience : std::uint8_t { Everyone, InChat, InAutomationRun };

struct ToolDefinition {
  std::string_view name;         // a compiled-in constant
  std::string_view description;  // a compiled-in constant
  json::Value input_schema;      // always an object: type, properties[, required]
  ToolHandler handler = nullptr;
  Audience audience = Audience::Everyone;
};

}  // namespace tessarin::mcp
