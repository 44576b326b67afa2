// JSON-RPC answers of the MCP server: {"jsonrpc","id","result"} or
// {"jsonrpc","id","error":{"code","message"}}, never with "data"; and the
// tool-result form a tools/call answers with.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "mcp/tools/mcp_tools.hpp"

namespace tessarin::mcp::jsonrpc {

inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;

json::Value ok_response(json::Value id, json::Value result);
json::Value error_response(json::Value id, std::int64_t code, std::string message);

// Removes `key` from an object and gives its value; the object's last
// member moves into the freed place. Nothing for a non-object or a missing key.
std::optional<json::Value> take_member(json::Value& value, std::string_view key);

// The tools/call result of an own tool's outcome: {"content", "structuredContent"
// (success only), "isError"}, with the "_mcpImage" and "_mcpText" markers
// taken out of the value and turned into content items.
json::Value tool_result(ToolOutcome outcome);

}  // namespace tessarin::mcp::jsonrpc
