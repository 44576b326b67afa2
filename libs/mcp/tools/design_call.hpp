// The engine call of the design and HTML page tools, with the engine's
// error text rewritten for the agent: the method's own prefix and "bad
// params: " dropped, a lost or unreachable engine said plainly.
//
// Called from any request task; keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp::design {

// The message an agent reads for an engine error of `method`.
std::string rewrite_error(std::string_view method, std::string_view text);

rt::Awaitable<ToolOutcome> call(McpTools& tools, api::Method method, json::Value params);

// For each name, in order: the member of `arguments` when it is there and
// not null, copied unchanged into `params`.
void copy_present(json::Object& params, const json::Value& arguments, std::initializer_list<std::string_view> names);

}  // namespace tessarin::mcp::design
