// The MCP request dispatcher: answers one JSON-RPC request of the bridge
// (initialize, ping, tools/list, tools/call, prompts/list, resources/list)
// with one complete response object, success or error. It never fails.
//
// Runs in the request's own task; many run at once and share McpTools.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "base/version.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp::jsonrpc {

// The protocol versions answered as asked; the first is the default.
inline constexpr std::array<std::string_view, 3> protocol_versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view server_name = "tessarin";
inline const std::string_view& server_version = version;

rt::Awaitable<json::Value> dispatch(std::shared_ptr<McpTools> tools, std::string method, json::Value id,
                                    json::Value params);

}  // namespace tessarin::mcp::jsonrpc
